// The only way to the host's secret and memory stores, which belong to the main thread. A RunSync
// may be called on any thread and fails as SyncTask::Await does. Where a task takes an optional
// user, that selects the user's entry in the dedicated store as well.

#pragma once

#include <optional>
#include <string>
#include <utility>

#include "host/sync_task.h"
#include "orvane/errors.h"
#include "orvane/ids.h"
#include "platform/bytes.h"

namespace orvane {

// What all of them hold. The value is wiped with the task.
class StoreTask : public Task {
 public:
  explicit StoreTask(std::string key) : key_(std::move(key)) {}
  StoreTask(std::string key, ByteView value) : key_(std::move(key)), value_(ToBytes(value)) {}
  StoreTask(std::string key, std::optional<UserID> uid, ByteView value = {})
      : key_(std::move(key)), uid_(std::move(uid)), value_(ToBytes(value)) {}
  ~StoreTask() override { Wipe(value_); }

 protected:
  const std::string key_;
  const std::optional<UserID> uid_;
  Bytes value_;
};

template <TaskName kName>
using NamedStoreTask = NamedTask<kName, kAllowedInOneshot, StoreTask>;

// "ErrorOrResult<success>", or "ErrorOrResult<error>: " and the error.
std::string PrintStatus(const Status& status);

struct StoreLookup {
  Bytes value;
  bool found = false;
};

// Writes without checking. May also be pushed and forgotten.
class SecretStoreSetTask : public SyncTask<std::nullptr_t, NamedStoreTask<"SecretStoreSetTask">> {
 public:
  SecretStoreSetTask(std::string key, ByteView value) : SyncTask(std::move(key), value) {}

  static void RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                      ByteView value);

 private:
  std::nullptr_t Answer(const TaskInput& input) override;
};

// Writes without checking. Nobody signs out of an ephemeral key, so with `remember` its name goes
// on a list by which the oldest ones are deleted.
class SecretStoreSetDeviceKeyTask : public NamedStoreTask<"SecretStoreSetDeviceKeyTask"> {
 public:
  SecretStoreSetDeviceKeyTask(std::string key, std::optional<UserID> uid, ByteView value,
                              bool remember)
      : NamedTask(std::move(key), std::move(uid), value), remember_(remember) {}

  FollowUps Run(const TaskInput& input) override;

 private:
  const bool remember_;
};

// Reads the dedicated store, else the main store, whose value is then copied into the dedicated
// one. Throws InternalError (kSecretStoreAccess) when a store that is there cannot be read, so that
// a read that failed is never taken for an absent key, nor anything copied over what it missed.
class SecretStoreGetTask : public SyncTask<StoreLookup, NamedStoreTask<"SecretStoreGetTask">> {
 public:
  using Result = StoreLookup;

  SecretStoreGetTask(std::string key, std::optional<UserID> uid)
      : SyncTask(std::move(key), std::move(uid)) {}

  static bool RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                      const std::optional<UserID>& uid, Bytes& value);

 private:
  Result Answer(const TaskInput& input) override;
  Bytes readDedicated(const TaskInput& input, const UserID& uid) const;
  void copyToDedicated(const TaskInput& input, const UserID& uid, const Bytes& value) const;
};

// What each store holds, read on its own: nothing is copied from one to the other. `dedicated` is
// empty when the host has no dedicated store or it could not be read, which says nothing of what it
// holds. Throws InternalError (kSecretStoreAccess) when the main store cannot be read. The caller
// wipes them.
struct SecretStoreCopies {
  std::optional<Bytes> dedicated;
  Bytes main;
};

class SecretStoreGetEachTask
    : public SyncTask<SecretStoreCopies, NamedStoreTask<"SecretStoreGetEachTask">> {
 public:
  using Result = SecretStoreCopies;

  SecretStoreGetEachTask(std::string key, std::optional<UserID> uid)
      : SyncTask(std::move(key), std::move(uid)) {}

  static Result RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                        const std::optional<UserID>& uid);

  bool DelayDeallocate() override { return false; }

 private:
  Result Answer(const TaskInput& input) override;
};

struct SecretStoreDeleteResult {
  bool dss_delete_successful = false;
  bool ss_delete_successful = false;

  bool is_success() const { return dss_delete_successful && ss_delete_successful; }
  std::string printf() const;
};

// Deletes, and reads back to see that the entries are gone. May also be pushed and forgotten.
class SecretStoreDeleteTask
    : public SyncTask<SecretStoreDeleteResult, NamedStoreTask<"SecretStoreDeleteTask">> {
 public:
  using Result = SecretStoreDeleteResult;

  SecretStoreDeleteTask(std::string key, std::optional<UserID> uid)
      : SyncTask(std::move(key), std::move(uid)) {}

  static Result RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                        const std::optional<UserID>& uid);

 private:
  Result Answer(const TaskInput& input) override;
  bool clearDedicated(const TaskInput& input, const UserID& uid) const;
};

struct SecretStoreWriteResult {
  bool dss_usable = false;
  // Neither store still held the value that the write was to replace, and nothing was written.
  bool changed = false;
  // Each is empty when its store was not written.
  std::optional<Status> dss_result;
  std::optional<Status> ss_result;

  bool has_success() const;
  bool has_error() const;
  // The dedicated store's error first. Only when has_error().
  const ErrorDesc& get_error() const;
  std::string printf() const;
};

// Writes the dedicated store, then the main store, and reads each back. With `replacing`, it first
// reads both, and writes only those that still hold that value: between a read on a worker and this
// write, another process on the same stores may have written a record that must not be lost, and
// where the two stores hold different records, each is the other's to keep.
class SecretStoreSetP2DeviceKeyTask
    : public SyncTask<SecretStoreWriteResult, NamedStoreTask<"SecretStoreSetP2DeviceKeyTask">> {
 public:
  using Result = SecretStoreWriteResult;

  SecretStoreSetP2DeviceKeyTask(std::string key, std::optional<UserID> uid, ByteView value,
                                bool abort_on_dss_failure,
                                std::optional<ByteView> replacing = std::nullopt)
      : SyncTask(std::move(key), std::move(uid), value),
        abort_on_dss_failure_(abort_on_dss_failure),
        replacing_(replacing ? std::optional(ToBytes(*replacing)) : std::nullopt) {}
  ~SecretStoreSetP2DeviceKeyTask() override {
    if (replacing_) Wipe(*replacing_);
  }

  static Result RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                        const std::optional<UserID>& uid, ByteView value, bool abort_on_dss_failure,
                        std::optional<ByteView> replacing = std::nullopt);

  // It holds a device key, which should not linger.
  bool DelayDeallocate() override { return false; }

 private:
  Result Answer(const TaskInput& input) override;

  // A store that cannot be read does not hold it.
  bool dedicatedHolds(const TaskInput& input, const Bytes& value) const;
  bool mainHolds(const TaskInput& input, const Bytes& value) const;

  const bool abort_on_dss_failure_;
  std::optional<Bytes> replacing_;
};

class MemoryStoreSetTask : public NamedStoreTask<"MemoryStoreSetTask"> {
 public:
  MemoryStoreSetTask(std::string key, ByteView value) : NamedTask(std::move(key), value) {}

  FollowUps Run(const TaskInput& input) override;
};

class MemoryStoreDeleteTask : public NamedStoreTask<"MemoryStoreDeleteTask"> {
 public:
  explicit MemoryStoreDeleteTask(std::string key) : NamedTask(std::move(key)) {}

  FollowUps Run(const TaskInput& input) override;
};

class MemoryStoreGetTask : public SyncTask<StoreLookup, NamedStoreTask<"MemoryStoreGetTask">> {
 public:
  using Result = StoreLookup;

  explicit MemoryStoreGetTask(std::string key) : SyncTask(std::move(key)) {}

  static bool RunSync(Manager& manager, const ContextPtr& ctx, const std::string& key,
                      Bytes& value);

 private:
  Result Answer(const TaskInput& input) override;
};

}  // namespace orvane
