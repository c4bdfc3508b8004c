#include "host/store_tasks.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "host/app_logger.h"
#include "orvane/app.h"
#include "proto/client/secret_store.pb.h"

namespace orvane {
namespace {

constexpr char kEphemeralKeyList[] = "WEDKS";
constexpr int kMaxEphemeralKeys = 50;
constexpr int kEphemeralKeysToPrune = 25;

// A list that could not be read still names its keys, and is never written over: they would stay
// in the store for good. One that does not parse names none that can be found again, and is begun
// anew, so that at least the keys after it are pruned.
void RememberEphemeralKey(const TaskInput& input, const std::string& key) {
  ISecretStore& store = *input.GetSecretStore();
  Bytes stored;
  if (!store.Get(kEphemeralKeyList, &stored)) {
    OV_THROW_INTERNAL(kGeneric, kSecretStoreAccess,
                      "the list cannot be read, and is left as it is");
  }
  client::SavedEphemeralDeviceKeys list;
  if (!list.ParseFromString(ToString(stored))) {
    TellHost(input.GetAppCommon(),
             "the list of saved ephemeral keys does not parse; it is begun anew", LogLevel::kError);
    list.Clear();
  }
  auto& names = *list.mutable_key_names();
  if (std::find(names.begin(), names.end(), key) != names.end()) return;

  list.add_key_names(key);
  if (names.size() > kMaxEphemeralKeys) {
    for (int i = 0; i < kEphemeralKeysToPrune; ++i) store.Delete(names[i]);
    names.DeleteSubrange(0, kEphemeralKeysToPrune);
  }
  store.Set(kEphemeralKeyList, protoSerializeToBytes(list));
}

// A host without a dedicated store has only the main one: there is nothing to read, write or
// delete there.
bool UsesDedicated(const TaskInput& input, const std::optional<UserID>& uid) {
  return uid && !input.GetDedicatedSecretStore()->CheckUsable().IsError();
}

enum class Entry { kUnreadable, kPresent, kCleared };

Entry DeleteAndCheck(IDedicatedSecretStore& store, const UserID& uid) {
  store.Delete(uid);
  ErrorOrResult<Bytes> left = store.Get(uid);
  if (left.IsError()) return Entry::kUnreadable;
  const ScopedWipe wipe(left.GetResult());
  return left.GetResult().empty() ? Entry::kCleared : Entry::kPresent;
}

Status WriteAndCheck(IDedicatedSecretStore& store, const UserID& uid, const Bytes& value) {
  if (Status written = store.Set(uid, value); written.IsError()) return written;
  ErrorOrResult<Bytes> read = store.Get(uid);
  if (read.IsError()) return read.GetError();
  const ScopedWipe wipe(read.GetResult());
  if (ConstantTimeEqual(read.GetResult(), value)) return kSuccess;
  return ErrorDesc(ErrorCode::kGeneric, "data read from dedicated secret store differ");
}

Status WriteAndCheck(ISecretStore& store, const std::string& key, const Bytes& value) {
  store.Set(key, value);
  Bytes read;
  const ScopedWipe wipe(read);
  if (!store.Get(key, &read))
    return ErrorDesc(ErrorCode::kGeneric, "failed to fetch from secret store");
  if (ConstantTimeEqual(read, value)) return kSuccess;
  return ErrorDesc(ErrorCode::kGeneric, "secret store returned different value");
}

bool Succeeded(const std::optional<Status>& status) { return status && !status->IsError(); }
bool Failed(const std::optional<Status>& status) { return status && status->IsError(); }

std::string Print(const std::optional<Status>& status) {
  return status ? PrintStatus(*status) : "<none>";
}

bool Unpack(StoreLookup lookup, Bytes& value) {
  value = std::move(lookup.value);
  return lookup.found;
}

}  // namespace

std::string PrintStatus(const Status& status) {
  return status.IsError() ? "ErrorOrResult<error>: " + status.GetError().printf()
                          : "ErrorOrResult<success>";
}

void SecretStoreSetTask::RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                                 ByteView value) {
  Await(manager, ctx, std::make_shared<SecretStoreSetTask>(key, value), {"SecretStoreSetTask"});
}

std::nullptr_t SecretStoreSetTask::Answer(const TaskInput& input) {
  input.GetSecretStore()->Set(key_, value_);
  return nullptr;
}

Task::FollowUps SecretStoreSetDeviceKeyTask::Run(const TaskInput& input) {
  input.GetSecretStore()->Set(key_, value_);
  if (uid_) input.GetDedicatedSecretStore()->Set(*uid_, value_);
  try {
    if (remember_) RememberEphemeralKey(input, key_);
  } catch (const std::exception& error) {
    TellHost(input.GetAppCommon(), StrCat("failed to get saved ephemeral keys: ", error.what()),
             LogLevel::kError);
  }
  return {};
}

bool SecretStoreGetTask::RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                                 const std::optional<UserID>& uid, Bytes& value) {
  return Unpack(
      Await(manager, ctx, std::make_shared<SecretStoreGetTask>(key, uid), {"SecretStoreGetTask"}),
      value);
}

StoreLookup SecretStoreGetTask::Answer(const TaskInput& input) {
  // A host without a dedicated store has only the main one. One that has it, but fails to read it,
  // says nothing of what it holds: the main store may hold an older record, or none.
  const bool dedicated = UsesDedicated(input, uid_);
  Bytes value = dedicated ? readDedicated(input, *uid_) : Bytes();
  if (!value.empty()) return {std::move(value), true};

  if (!input.GetSecretStore()->Get(key_, &value)) {
    OV_THROW_INTERNAL(kGeneric, kSecretStoreAccess, "failed to access secret store");
  }
  const bool found = !value.empty();
  if (found && dedicated) copyToDedicated(input, *uid_, value);
  return {std::move(value), found};
}

Bytes SecretStoreGetTask::readDedicated(const TaskInput& input, const UserID& uid) const {
  ErrorOrResult<Bytes> read = input.GetDedicatedSecretStore()->Get(uid);
  if (read.IsError()) {
    log_str(StrCat("failed to read dedicated secret store: ", uid, " - error was ",
                   read.GetError().printf()),
            input, LogLevel::kError);
    OV_THROW_INTERNAL(kGeneric, kSecretStoreAccess, "failed to access dedicated secret store");
  }
  if (read.GetResult().empty()) {
    log_str(StrCat("key returned empty in dedicated secret store: ", uid,
                   ", falling back to main secret store"),
            input, LogLevel::kVerbose);
  } else {
    log_str(StrCat("key found in dedicated secret store: ", uid), input, LogLevel::kDebug);
  }
  return std::move(read).GetResult();
}

void SecretStoreGetTask::copyToDedicated(const TaskInput& input, const UserID& uid,
                                         const Bytes& value) const {
  log_str(StrCat("key found in main secret store, copying to DSS with key: ", uid), input,
          LogLevel::kVerbose);
  const Status copied = input.GetDedicatedSecretStore()->Set(uid, value);
  if (copied.IsError()) {
    log_str(StrCat("failed to access dedicated secret store to copy key: ", uid, ": error was ",
                   copied.GetError().printf()),
            input, LogLevel::kVerbose);
  }
}

std::string SecretStoreDeleteResult::printf() const {
  return StrCat("ss_delete_successful: ", ss_delete_successful,
                " dss_delete_successful: ", dss_delete_successful);
}

SecretStoreDeleteResult SecretStoreDeleteTask::RunSync(Manager& manager, const ContextPtr& ctx,
                                                       const std::string& key,
                                                       const std::optional<UserID>& uid) {
  return Await(manager, ctx, std::make_shared<SecretStoreDeleteTask>(key, uid), {"RunSync"});
}

SecretStoreDeleteResult SecretStoreDeleteTask::Answer(const TaskInput& input) {
  ISecretStore& store = *input.GetSecretStore();
  store.Delete(key_);
  Result result;
  result.ss_delete_successful = store.Get(key_, &value_) && value_.empty();
  result.dss_delete_successful = !UsesDedicated(input, uid_) || clearDedicated(input, *uid_);
  return result;
}

bool SecretStoreDeleteTask::clearDedicated(const TaskInput& input, const UserID& uid) const {
  IDedicatedSecretStore& store = *input.GetDedicatedSecretStore();
  const Entry entry = DeleteAndCheck(store, uid);
  if (entry != Entry::kPresent) return entry == Entry::kCleared;

  log_str("IDedicatedSecretStore still had data after Delete; retrying with empty Set, Delete, Get",
          input, LogLevel::kVerbose);
  store.Set(uid, {});
  return DeleteAndCheck(store, uid) == Entry::kCleared;
}

bool SecretStoreWriteResult::has_success() const {
  return Succeeded(dss_result) || Succeeded(ss_result);
}

bool SecretStoreWriteResult::has_error() const { return Failed(dss_result) || Failed(ss_result); }

const ErrorDesc& SecretStoreWriteResult::get_error() const {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): asked only after has_error()
  return (Failed(dss_result) ? dss_result : ss_result).value().GetError();
}

std::string SecretStoreWriteResult::printf() const {
  if (changed) return "changed: true";
  return StrCat("dss_usable: ", dss_usable, ", dss_result: ", Print(dss_result),
                ", ss_result: ", Print(ss_result));
}

SecretStoreWriteResult SecretStoreSetP2DeviceKeyTask::RunSync(
    Manager& manager, const ContextPtr& ctx, const std::string& key,
    const std::optional<UserID>& uid, ByteView value, bool abort_on_dss_failure,
    std::optional<ByteView> replacing) {
  auto task = std::make_shared<SecretStoreSetP2DeviceKeyTask>(key, uid, value, abort_on_dss_failure,
                                                              replacing);
  return Await(manager, ctx, std::move(task), {"RunSync"});
}

bool SecretStoreSetP2DeviceKeyTask::dedicatedHolds(const TaskInput& input,
                                                   const Bytes& value) const {
  if (!UsesDedicated(input, uid_)) return false;
  ErrorOrResult<Bytes> read = input.GetDedicatedSecretStore()->Get(*uid_);
  if (read.IsError()) return false;
  const ScopedWipe wipe(read.GetResult());
  return ConstantTimeEqual(read.GetResult(), value);
}

bool SecretStoreSetP2DeviceKeyTask::mainHolds(const TaskInput& input, const Bytes& value) const {
  Bytes read;
  const ScopedWipe wipe(read);
  return input.GetSecretStore()->Get(key_, &read) && ConstantTimeEqual(read, value);
}

SecretStoreWriteResult SecretStoreSetP2DeviceKeyTask::Answer(const TaskInput& input) {
  Result result;
  result.dss_usable = UsesDedicated(input, uid_);
  bool write_dedicated = result.dss_usable;
  bool write_main = true;
  if (replacing_) {
    write_dedicated = dedicatedHolds(input, *replacing_);
    write_main = mainHolds(input, *replacing_);
    result.changed = !write_dedicated && !write_main;
  }
  if (write_dedicated) {
    result.dss_result = WriteAndCheck(*input.GetDedicatedSecretStore(), *uid_, value_);
    if (abort_on_dss_failure_ && Failed(result.dss_result)) return result;
  }
  if (write_main) result.ss_result = WriteAndCheck(*input.GetSecretStore(), key_, value_);
  return result;
}

SecretStoreCopies SecretStoreGetEachTask::RunSync(Manager& manager, const ContextPtr& ctx,
                                                  const std::string& key,
                                                  const std::optional<UserID>& uid) {
  return Await(manager, ctx, std::make_shared<SecretStoreGetEachTask>(key, uid),
               {"SecretStoreGetEachTask"});
}

SecretStoreCopies SecretStoreGetEachTask::Answer(const TaskInput& input) {
  Result result;
  if (UsesDedicated(input, uid_)) {
    ErrorOrResult<Bytes> read = input.GetDedicatedSecretStore()->Get(*uid_);
    if (read.IsError()) {
      log_str(StrCat("failed to read dedicated secret store: ", *uid_, " - error was ",
                     read.GetError().printf()),
              input, LogLevel::kError);
    } else {
      result.dedicated = std::move(read).GetResult();
    }
  }
  if (!input.GetSecretStore()->Get(key_, &result.main)) {
    OV_THROW_INTERNAL(kGeneric, kSecretStoreAccess, "failed to access secret store");
  }
  return result;
}

Task::FollowUps MemoryStoreSetTask::Run(const TaskInput& input) {
  input.GetMemoryStore()->SetMemoryKV(key_, value_);
  return {};
}

Task::FollowUps MemoryStoreDeleteTask::Run(const TaskInput& input) {
  input.GetMemoryStore()->DeleteMemoryKV(key_);
  return {};
}

bool MemoryStoreGetTask::RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                                 Bytes& value) {
  return Unpack(
      Await(manager, ctx, std::make_shared<MemoryStoreGetTask>(key), {"MemoryStoreGetTask"}),
      value);
}

StoreLookup MemoryStoreGetTask::Answer(const TaskInput& input) {
  Result result;
  result.found = input.GetMemoryStore()->GetMemoryKV(key_, &result.value);
  return result;
}

}  // namespace orvane
