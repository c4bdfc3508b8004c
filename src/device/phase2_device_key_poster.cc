// Loading, making and forgetting the device key.

#include "device/phase2_device_key_poster.h"

#include <algorithm>

#include <gsl/narrow>
#include <gsl/util>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "db/conn.h"
#include "device/key_wrapping.h"
#include "host/manager.h"
#include "host/store_tasks.h"
#include "host/user_database.h"
#include "net/device_key_request.h"
#include "net/orvaned_client.h"
#include "net/telemetry.h"
#include "orvane/enum_names.h"
#include "platform/ovtls/file_io.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"

namespace orvane {
namespace {

// Takes the place of the key server's address in the name of the cache entry.
constexpr std::string_view kAnyServer = "keyserveraddr-p2";

// A store that wrongly comes back empty would cost the user this device, so it is asked again.
constexpr int kReadAttempts = 5;

Status TouchFile(const std::string& path, ovtls::io::IOMode mode, std::string_view failure) {
  const auto file = ovtls::io::FileIO::Open(path, mode);
  if (!file) return ErrorDesc(ErrorCode::kGeneric, StrCat(failure, file.error()->message()));
  return kSuccess;
}

void RequireSameDeviceKey(const ContextPtr& ctx, const DeviceKeyProvider& provider) {
  const auto refuse = [](std::string_view reason) {
    OV_THROW_AS("ClearDeviceKeyLocal", kGeneric, kDeviceKeyNotCleared, reason);
  };
  const DeviceKeyPtr carried = ctx->GetDeviceKeyAllowNone();
  const DeviceKeyPtr current = provider.GetDeviceKeyAllowNone();
  if (!carried) refuse("Context has no device key");
  if (!current) refuse("DeviceKeyProvider has no device key");
  if (carried->Serialize() != current->Serialize()) {
    refuse("Device key in DeviceKeyProvider doesn't match Context");
  }
}

}  // namespace

Phase2LocalDeviceKeyPoster::Phase2LocalDeviceKeyPoster(GlobalContext* gctx,
                                                       IDeviceSecretStorageCache& cache,
                                                       const std::string& data_dir)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "Phase2LocalDeviceKeyPoster"),
      secret_storage_cache_(cache),
      data_dir_(data_dir) {}

// A key that was loaded before, by this sign-in's entry object or into the cache, came with no
// counters; the inbox that a sign-in builds takes them from the record all the same.
auto Phase2LocalDeviceKeyPoster::EnsureDeviceKeyImpl(const ContextPtr& ctx,
                                                     DeviceKeyProvider& provider,
                                                     const Options& options)
    -> EnsureDeviceKeyResult {
  EnsureDeviceKeyResult outcome = loadKey(ctx, provider, options);
  if (!outcome.sigchain_inbox_state &&
      outcome.result != EnsureDeviceKeyResult::Result::NEW_KEY_CREATED) {
    outcome.sigchain_inbox_state = storedInboxState(ctx, options);
  }
  return outcome;
}

auto Phase2LocalDeviceKeyPoster::loadKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                         const Options& options) -> EnsureDeviceKeyResult {
  using enum EnsureDeviceKeyResult::Result;
  OV_REQUIRE_WORKER_THREAD(ctx);

  EnsureDeviceKeyResult outcome;
  const Status dedicated_store = GetManager()->CheckDedicatedSecretStoreUsable();
  OV_LOG_INFO(ctx, "CheckDedicatedSecretStoreUsable: ", PrintStatus(dedicated_store));
  outcome.diagnostics.dss_usable = !dedicated_store.IsError();
  if (provider.HasDeviceKey()) return outcome;

  outcome.diagnostics.sentinel_file = !checkSentinelFile().IsError();
  std::optional<DeviceSecretStorage> device;
  for (int attempt = 1; !device; ++attempt) {
    std::vector<std::string> unopened;
    device = loadDeviceKeyFromSecretStore(ctx, options, outcome, &unopened);
    outcome.result = device ? EXISTING_KEY_LOADED : NEW_KEY_CREATED;
    if (device) break;
    device = makeAndPostDeviceKey(ctx, options, outcome.sigchain_inbox_state, unopened,
                                  /*last=*/attempt == kReadAttempts);
  }

  if (!outcome.diagnostics.sentinel_file) {
    if (outcome.result == EXISTING_KEY_LOADED) {
      OV_LOG_INFO(ctx, "There is a device key but sentinel file was missing, creating now.");
    }
    if (const Status created = createSentinelFile(); created.IsError()) {
      OV_LOG_ERROR(ctx, "failed to create sentinel file: ", PrintStatus(created));
    }
  }
  install(ctx, provider, options, *device);
  return outcome;
}

void Phase2LocalDeviceKeyPoster::ClearCache(const ContextPtr& ctx, DeviceKeyProvider& provider) {
  {
    const std::lock_guard lock(unfinished_mutex_);
    unfinished_rekey_.reset();
  }
  dropCacheEntry(ctx);
  provider.SetDeviceKey(nullptr);
  GCtx()->setOVDeviceID({});
}

void Phase2LocalDeviceKeyPoster::clearDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                                bool keep_inbox_state) {
  RequireSameDeviceKey(ctx, provider);
  // From here on a rotation posts nothing, and one on its way is called off, so that the lock
  // comes soon.
  ++clears_;
  {
    const std::lock_guard posting(posting_mutex_);
    if (posting_) posting_->Cancel();
  }
  const std::lock_guard lock(deletion_mutex_);
  RequireSameDeviceKey(ctx, provider);
  if (const Options options = GCtx()->GetInitAuthOptions();
      options.is_anonymous || options.is_ephemeral) {
    clearGuestRecord(ctx, options);
  } else {
    const RecordName name = recordName(options);
    const bool kept =
        keep_inbox_state && keepOnlyInboxState(ctx, options, GCtx()->GetOVDeviceID().str());
    ClearDeviceKeyForUser(ctx, GCtx(), GCtx()->GetUID(), /*phase2=*/true,
                          kept ? name.main : std::string());
    // The notes that this device keeps in the secret store beside its key go with it.
    if (!kept && GCtx()->HasOVDeviceID()) {
      PendingRevocation(GCtx()).ForgetCopies(ctx);
      OwedPUKRotation(GCtx()).ForgetCopy(ctx);
    }
  }
  ClearCache(ctx, provider);
}

// The same user's regular key is another device's, and stays.
void Phase2LocalDeviceKeyPoster::clearGuestRecord(const ContextPtr& ctx,
                                                  const Options& options) const {
  if (std::optional<std::string> failure =
          DeleteDeviceKeyEntry(ctx, GCtx(), recordName(options).main, std::nullopt)) {
    throw ClientException(ErrorCode::kGeneric, *std::move(failure), ExtCode::kDeviceKeyNotCleared);
  }
}

// Each store's copy is merged and written back on its own, only over itself: were another
// process's rotation written meanwhile, the record as read would take its key with it, and where
// the two stores hold different records, the one that opens is not known here, and each keeps its
// own.
void Phase2LocalDeviceKeyPoster::StoreSecretStoreSigchainInboxState(
    const ContextPtr& ctx, const client::SecretStoreSigchainInboxState& state) {
  const std::lock_guard lock(mutex_);
  const std::lock_guard no_deletion(deletion_mutex_);
  const Options options = GCtx()->GetInitAuthOptions();
  const RecordName name = recordName(options);
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    std::vector<StoredCopy> copies = readEachCopy(ctx, name);
    if (copies.empty()) {
      OV_LOG_ERROR(ctx, "Secret store data not found");
      return;
    }
    bool changed = false;
    for (StoredCopy& copy : copies) {
      const ScopedWipe wipe(copy.as_read);
      if (copy.record.device_id() != GCtx()->GetOVDeviceID().str()) {
        OV_LOG_ERROR(ctx, "Device ID doesn't match");
        continue;
      }
      if (!mergeInboxState(copy.record, state)) continue;
      const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
          *GetManager(), ctx, name.main, name.dedicated, protoSerializeToBytes(copy.record),
          /*abort_on_dss_failure=*/false, copy.as_read);
      if (written.has_error()) {
        OV_LOG_ERROR(ctx, "Failed to write to one or more secret stores: ", written.printf());
      }
      changed |= (copy.in_dedicated && !written.dss_result) || (copy.in_main && !written.ss_result);
    }
    if (!changed) return;
    OV_LOG_INFO(ctx, "the stored record changed before the inbox counters were saved; again");
  }
  OV_LOG_ERROR(ctx, "the inbox counters were not saved: the stored record kept changing");
}

// Each counter at its highest in the copies of this device's record, or with `of_any_device` of
// whatever record this user's entry holds: every one was written on this machine.
auto Phase2LocalDeviceKeyPoster::storedInboxState(const ContextPtr& ctx, const Options& options,
                                                  bool of_any_device) const
    -> std::optional<client::SecretStoreSigchainInboxState> {
  Record merged;
  for (StoredCopy& copy : readEachCopy(ctx, recordName(options))) {
    const ScopedWipe wipe(copy.as_read);
    if (!of_any_device && copy.record.device_id() != GCtx()->GetOVDeviceID().str()) continue;
    if (copy.record.has_sigchain_inbox()) mergeInboxState(merged, copy.record.sigchain_inbox());
  }
  if (!merged.has_sigchain_inbox()) return std::nullopt;
  return merged.sigchain_inbox();
}

// A record that holds the counters alone holds no key, for this build as for earlier ones: the next
// key made here takes them over. Returns whether every store that was written took it, or
// `replacing` where one is given; a store that kept the record as it was has the counters still.
bool Phase2LocalDeviceKeyPoster::writeInboxStateOnly(
    const ContextPtr& ctx, const Options& options,
    const client::SecretStoreSigchainInboxState& state, std::optional<ByteView> replacing,
    bool* changed) const {
  Record counters;
  *counters.mutable_sigchain_inbox() = state;
  const RecordName name = recordName(options);
  const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
      *GetManager(), ctx, name.main, name.dedicated, protoSerializeToBytes(counters),
      /*abort_on_dss_failure=*/false, replacing);
  if (changed) *changed = written.changed;
  if (written.has_error() || written.changed) {
    OV_LOG_ERROR(ctx, "the inbox counters were not written alone: ", written.printf());
    return false;
  }
  return written.has_success();
}

// Another process of the device may have given up the key before this one, and made and posted a
// key of its own in its place: that key stays, and only the copies of the one given up here make
// way for the counters, each only as it was read. A store that no longer holds what was read has
// been written since, perhaps with that other key, and is read again.
bool Phase2LocalDeviceKeyPoster::keepOnlyInboxState(const ContextPtr& ctx, const Options& options,
                                                    const std::string& given_up) const {
  const auto of_another_device = [&](const Record& record) {
    return record.device_id() != given_up &&
           (record.has_device_key_ciphertext() || record.has_next_device_key_ciphertext());
  };
  // Where this fails, the whole record goes, as the key must.
  try {
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
      std::vector<StoredCopy> copies = readEachCopy(ctx, recordName(options));
      const auto wipe = gsl::finally([&] {
        for (StoredCopy& copy : copies) Wipe(copy.as_read);
      });
      Record merged;
      for (const StoredCopy& copy : copies) {
        if (copy.record.has_sigchain_inbox()) mergeInboxState(merged, copy.record.sigchain_inbox());
      }
      const bool another_key = std::ranges::any_of(
          copies, [&](const StoredCopy& copy) { return of_another_device(copy.record); });
      if (!another_key && !merged.has_sigchain_inbox()) return false;
      if (another_key) {
        OV_LOG_INFO(ctx, "the stores hold a key that another process made in place of this one");
      }
      bool written = true;
      bool changed = false;
      for (const StoredCopy& copy : copies) {
        if (of_another_device(copy.record)) continue;
        bool copy_changed = false;
        written &= writeInboxStateOnly(ctx, options, merged.sigchain_inbox(),
                                       ByteView(copy.as_read), &copy_changed);
        changed |= copy_changed;
      }
      if (another_key) return true;
      if (!changed) return written;
      OV_LOG_INFO(ctx, "the stored record changed before the key was given up; again");
    }
    OV_LOG_ERROR(ctx, "the inbox counters could not be kept: the stored record kept changing");
    return false;
  } catch (const ContextCanceledException&) {
    throw;
  } catch (const std::exception& failure) {
    OV_LOG_ERROR(ctx, "the inbox counters could not be kept: ", failure.what());
    return false;
  }
}

auto Phase2LocalDeviceKeyPoster::readEachCopy(const ContextPtr& ctx, const RecordName& name) const
    -> std::vector<StoredCopy> {
  SecretStoreCopies stored =
      SecretStoreGetEachTask::RunSync(*GetManager(), ctx, name.main, name.dedicated);
  const ScopedWipe wipe_main(stored.main);
  Bytes dedicated = stored.dedicated.value_or(Bytes());
  const ScopedWipe wipe_dedicated(dedicated);
  if (stored.dedicated) Wipe(*stored.dedicated);

  std::vector<StoredCopy> copies;
  const auto add = [&](const Bytes& value, bool in_dedicated) {
    if (value.empty()) return;
    for (StoredCopy& copy : copies) {
      if (ConstantTimeEqual(copy.as_read, value)) {
        (in_dedicated ? copy.in_dedicated : copy.in_main) = true;
        return;
      }
    }
    StoredCopy copy;
    if (!copy.record.ParseFromString(ToString(value))) {
      OV_LOG_ERROR(ctx, "a stored device key record does not parse. Size in bytes: ", value.size());
      return;
    }
    copy.as_read = value;
    copy.in_dedicated = in_dedicated;
    copy.in_main = !in_dedicated;
    copies.push_back(std::move(copy));
  };
  add(dedicated, /*in_dedicated=*/true);
  add(stored.main, /*in_dedicated=*/false);
  return copies;
}

// Saves come in any order: each counter keeps the highest value that it has been given, of the
// chain that they name. Counters of another chain take the place of those kept, whole, and counters
// that name none (from an inbox yet to see the chain's first link, or an earlier build) give way to
// those that name one: a count of one chain would hide links of another, while counters kept of
// the wrong chain are counted afresh once the inbox finds the chain. Of one first link, the seen
// count goes with the link that it counted to, and the dismissed count with them: a chain may part
// after its first link, and only the same link at a seqno proves the same chain up to it. So the
// counters with the higher seen count are taken whole, and of the same seen count, those that name
// another link there take the place of those kept. False if the record has them all already.
bool Phase2LocalDeviceKeyPoster::mergeInboxState(
    Record& record, const client::SecretStoreSigchainInboxState& state) {
  const auto& known = record.sigchain_inbox();
  const bool same_chain = record.has_sigchain_inbox() && known.root_hash() == state.root_hash();
  if (record.has_sigchain_inbox() && !same_chain && state.root_hash().empty()) return false;
  if (same_chain && !known.seen_link_hash().empty()) {
    if (state.seen_link_hash().empty() || state.max_seqno_seen() < known.max_seqno_seen()) {
      return false;
    }
    const bool same_link = state.max_seqno_seen() == known.max_seqno_seen() &&
                           state.seen_link_hash() == known.seen_link_hash();
    if (same_link && state.max_seqno_dismissed() <= known.max_seqno_dismissed()) return false;
    if (!same_link) {
      *record.mutable_sigchain_inbox() = state;
      return true;
    }
  }
  const bool advanced = state.max_seqno_dismissed() > known.max_seqno_dismissed() ||
                        state.max_seqno_seen() > known.max_seqno_seen();
  if (same_chain && !advanced) return false;
  client::SecretStoreSigchainInboxState merged = state;
  if (same_chain) {
    merged.set_max_seqno_seen(std::max(state.max_seqno_seen(), known.max_seqno_seen()));
    merged.set_max_seqno_dismissed(
        std::max(state.max_seqno_dismissed(), known.max_seqno_dismissed()));
    // The link goes only with the count that it belongs to.
    if (merged.max_seqno_seen() != state.max_seqno_seen()) merged.clear_seen_link_hash();
  }
  *record.mutable_sigchain_inbox() = std::move(merged);
  return true;
}

auto Phase2LocalDeviceKeyPoster::recordName(const Options& options) const -> RecordName {
  const UserID uid = GCtx()->GetUID();
  return {getSecretStoreKeyForDeviceKey(uid, kPhase2DeviceKeySuffix, options),
          getDedicatedSecretStoreKeyForDeviceKey(uid, options)};
}

auto Phase2LocalDeviceKeyPoster::readRecord(const ContextPtr& ctx, const Options& options,
                                            LoadDeviceKeyDiagnostics& diagnostics,
                                            bool main_only) const -> std::optional<Record> {
  RecordName name = recordName(options);
  if (main_only) name.dedicated.reset();
  for (int failures = 0; failures < kReadAttempts; ++failures) {
    bool found = false;
    diagnostics.corrupted = false;
    if (auto record = readRecordOnce(ctx, name, found)) {
      if (failures > 0) {
        OV_LOG_INFO(ctx, "Fetched device key from secret store after ", failures + 1, " attempts");
      }
      diagnostics.retry_count = failures;
      return record;
    }
    if (!found) continue;
    OV_LOG_ERROR(ctx,
                 "failed to parse device key from secret store, could not deserialize. Reporting "
                 "empty store.");
    diagnostics.corrupted = true;
  }
  return std::nullopt;
}

// The dedicated store is read first, and the main one only when that has nothing. Bytes in the
// dedicated store that are no record have not shown the main store's copy to be lost, so that one
// is read on its own: a new key would be stored over it.
auto Phase2LocalDeviceKeyPoster::readRecordOnce(const ContextPtr& ctx, const RecordName& name,
                                                bool& found) const -> std::optional<Record> {
  const auto read = [&](const std::optional<UserID>& dedicated) -> std::optional<Record> {
    Bytes stored;
    const ScopedWipe wipe(stored);
    if (!SecretStoreGetTask::RunSync(*GetManager(), ctx, name.main, dedicated, stored)) {
      return std::nullopt;
    }
    found = true;
    if (Record record; record.ParseFromString(ToString(stored))) return record;
    OV_LOG_ERROR(ctx, "a stored device key record does not parse. Size in bytes: ", stored.size());
    return std::nullopt;
  };
  std::optional<Record> record = read(name.dedicated);
  if (!record && found && name.dedicated) {
    OV_LOG_INFO(ctx, "reading the main secret store's copy of the device key record");
    record = read(std::nullopt);
  }
  return record;
}

// The dedicated store is read first, so a record that it refuses must not go to the main one alone.
bool Phase2LocalDeviceKeyPoster::storeNewKey(const ContextPtr& ctx, const Options& options,
                                             const Record& record,
                                             std::optional<ByteView> replacing) const {
  const RecordName name = recordName(options);
  const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
      *GetManager(), ctx, name.main, name.dedicated, protoSerializeToBytes(record),
      /*abort_on_dss_failure=*/true, replacing);
  if (written.changed) return false;
  if (!written.has_success()) {
    OV_LOG_ERROR(ctx, "Failed to store secrets: ", written.printf());
    RethrowErrorDesc(written.get_error());
  }
  if (written.has_error()) {
    OV_LOG_ERROR(ctx,
                 "Failed to save in one of the secret stores (but continuing): ", written.printf());
  }
  return true;
}

bool Phase2LocalDeviceKeyPoster::updateRecord(const ContextPtr& ctx, const Options& options,
                                              const Record& record, ByteView as_read) const {
  const RecordName name = recordName(options);
  const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
      *GetManager(), ctx, name.main, name.dedicated, protoSerializeToBytes(record),
      /*abort_on_dss_failure=*/false, as_read);
  if (written.changed) {
    // The record that stands now is read afresh by the next load, and settled then if need be.
    OV_LOG_INFO(ctx, "the stored record changed since it was read; leaving the newer one");
    return false;
  }
  if (written.has_error()) {
    OV_LOG_ERROR(ctx, "Failed to write to one or more secret stores: ", written.printf());
  }
  return written.has_success();
}

std::optional<DeviceSecretStorage> Phase2LocalDeviceKeyPoster::loadDeviceKeyFromSecretStore(
    const ContextPtr& ctx, const Options& options, EnsureDeviceKeyResult& outcome,
    std::vector<std::string>* unopened) {
  if (auto cached = secret_storage_cache_.Get(ctx, GCtx()->GetUID(), kPhase2DeviceKeySuffix,
                                              kAnyServer, options)) {
    return cached;
  }
  const auto note_unopened = [&](const Record& record) {
    if (unopened) unopened->push_back(record.SerializeAsString());
  };
  Record as_read;
  if (auto device = loadFromStores(ctx, options, outcome, /*main_only=*/false, as_read)) {
    return device;
  }
  note_unopened(as_read);
  // The dedicated store is read first, and what it holds may be no record of this device's: a
  // different copy in the main store may still open, and a new key would be stored over it.
  LoadDeviceKeyDiagnostics scratch;
  const auto main_copy = readRecord(ctx, options, scratch, /*main_only=*/true);
  if (!main_copy || main_copy->SerializeAsString() == as_read.SerializeAsString()) {
    return std::nullopt;
  }
  OV_LOG_ERROR(ctx, "the dedicated secret store's record opens no key; trying the main store's");
  const Record first = as_read;
  auto device = loadFromStores(ctx, options, outcome, /*main_only=*/true, as_read);
  if (!device) {
    note_unopened(as_read);
    return std::nullopt;
  }
  repairDedicatedCopy(ctx, options, first);
  return device;
}

// The dedicated store gets the main store's record, unless its own has changed since it was found
// to open no key; the main store is not written.
void Phase2LocalDeviceKeyPoster::repairDedicatedCopy(const ContextPtr& ctx, const Options& options,
                                                     const Record& unopened) const {
  const RecordName name = recordName(options);
  std::vector<StoredCopy> copies = readEachCopy(ctx, name);
  const auto held = [&](bool dedicated) {
    return std::ranges::find_if(copies, [&](const StoredCopy& copy) {
      return dedicated ? copy.in_dedicated : copy.in_main;
    });
  };
  const auto stale = held(/*dedicated=*/true), current = held(/*dedicated=*/false);
  if (stale != copies.end() && current != copies.end() && stale != current &&
      stale->record.SerializeAsString() == unopened.SerializeAsString()) {
    const auto written = SecretStoreSetP2DeviceKeyTask::RunSync(
        *GetManager(), ctx, name.main, name.dedicated, current->as_read,
        /*abort_on_dss_failure=*/false, stale->as_read);
    if (written.has_error()) {
      OV_LOG_ERROR(ctx, "Failed to write to one or more secret stores: ", written.printf());
    }
  }
  for (StoredCopy& copy : copies) Wipe(copy.as_read);
}

auto Phase2LocalDeviceKeyPoster::loadFromStores(const ContextPtr& ctx, const Options& options,
                                                EnsureDeviceKeyResult& outcome, bool main_only,
                                                Record& as_read)
    -> std::optional<DeviceSecretStorage> {
  for (int attempt = 1;; ++attempt) {
    const auto record = loadDeviceKeyCiphertextFromSecretStoreLocked(
        ctx, options, outcome.diagnostics, &as_read, main_only);
    if (!record) return std::nullopt;
    if (auto key = unlock(ctx, *record, outcome.diagnostics, nullptr, &as_read)) {
      if (record->has_sigchain_inbox()) outcome.sigchain_inbox_state = record->sigchain_inbox();
      return DeviceSecretStorage(std::move(*key), OVDeviceID(record->device_id()));
    }
    // Another process on the same stores may have rotated the key between the read and the KWK,
    // which then opens only the record that it wrote: the key is lost only if the record is still
    // the one that was read.
    LoadDeviceKeyDiagnostics again;
    const auto reread = readRecord(ctx, options, again, main_only);
    if (attempt == kReadAttempts || !reread ||
        reread->SerializeAsString() == as_read.SerializeAsString()) {
      return std::nullopt;
    }
    OV_LOG_INFO(ctx, "the stored record changed while it was opened; reading it again");
  }
}

auto Phase2LocalDeviceKeyPoster::loadDeviceKeyCiphertextFromSecretStoreLocked(
    const ContextPtr& ctx, const Options& options, LoadDeviceKeyDiagnostics& diagnostics,
    Record* as_read, bool main_only) -> std::optional<Record> {
  std::optional<Record> record = readRecord(ctx, options, diagnostics, main_only);
  if (!record) return std::nullopt;
  if (as_read) *as_read = *record;
  const bool has_key = !record->device_key_ciphertext().empty();
  if (record->next_device_key_ciphertext().empty()) return has_key ? record : std::nullopt;

  if (!has_key) {
    OV_LOG_ERROR(ctx,
                 "failed to parse device key from secret store, could not interpret. Reporting "
                 "empty store.");
    diagnostics.no_key_in_slots = true;
    return std::nullopt;
  }
  OV_LOG_INFO(ctx,
              "There was an unsuccessful partial rotation. loading user to determine proper "
              "device key by generation");
  diagnostics.partial = true;
  return findDeviceInSigchain(ctx, options, *record, as_read) ? record : std::nullopt;
}

std::optional<DeviceKey> Phase2LocalDeviceKeyPoster::unlock(const ContextPtr& ctx,
                                                            const Record& record,
                                                            LoadDeviceKeyDiagnostics& diagnostics,
                                                            bool* is_next, const Record* as_read) {
  const auto kwk = fetchKWK(ctx, OVDeviceID(record.device_id()));
  if (!kwk) {
    OV_LOG_ERROR(ctx, "Failed to fetch KWK, will generate a new device key.");
    diagnostics.kwk_unavailable = true;
    return std::nullopt;
  }
  if (record.has_next_device_key_ciphertext()) return unlockEither(ctx, record, *kwk, is_next);
  auto key = key_wrapping::Unwrap(ctx, *this, record.device_key_ciphertext(), *kwk, kBoxAlgorithm);
  if (key && record.has_previous_device_key_ciphertext()) {
    keepEarlierKey(ctx, GCtx()->GetInitAuthOptions(), record, *kwk, as_read ? *as_read : record);
  }
  return key;
}

// For a rotation whose link the chain may yet show: the KWK that the server holds tells which key
// it has taken. The record stays as it is, and so does the file in the data folder: under the
// first key, or under the one that a rotation in a session in memory left it under.
std::optional<DeviceKey> Phase2LocalDeviceKeyPoster::unlockEither(const ContextPtr& ctx,
                                                                  const Record& record,
                                                                  const SecretKeySeedBase& kwk,
                                                                  bool* is_next) {
  std::optional<DeviceKey> key =
      key_wrapping::TryUnwrap(record.device_key_ciphertext(), kwk, kBoxAlgorithm);
  const bool old_key = key.has_value();
  if (!old_key) {
    key = key_wrapping::Unwrap(ctx, *this, record.next_device_key_ciphertext(), kwk, kBoxAlgorithm);
    if (!key) return std::nullopt;
    if (is_next) *is_next = true;
    OV_LOG_INFO(ctx, "the server holds the rotated key, whose link it does not show yet");
  }
  const std::string& key_of_file = old_key ? record.previous_device_key_ciphertext_old_kwk()
                                           : record.previous_device_key_ciphertext();
  // The file is under the key in force.
  if (old_key && key_of_file.empty()) return key;
  auto earlier =
      key_of_file.empty() ? std::nullopt : key_wrapping::TryUnwrap(key_of_file, kwk, kBoxAlgorithm);
  if (!key_of_file.empty() && !earlier) {
    OV_LOG_ERROR(ctx,
                 "the key of the file in the data folder cannot be opened; a database that is "
                 "still under it will be made anew");
  }
  const std::lock_guard lock(unfinished_mutex_);
  if (earlier) {
    unfinished_rekey_ = {std::move(*earlier), GCtx()->GetInitAuthOptions(), std::nullopt};
  } else {
    unfinished_rekey_.reset();
  }
  return key;
}

// `record` is settled on the key after a rotation, but not yet stored, and names the box of the
// key before. Only the server's KWK opens that box: after a rotation, the new one.
void Phase2LocalDeviceKeyPoster::keepEarlierKey(const ContextPtr& ctx, const Options& options,
                                                const Record& record, const SecretKeySeedBase& kwk,
                                                const Record& as_read) {
  Record settled = record;
  settled.clear_previous_device_key_ciphertext();
  auto earlier =
      key_wrapping::TryUnwrap(record.previous_device_key_ciphertext(), kwk, kBoxAlgorithm);
  Bytes stored = protoSerializeToBytes(as_read);
  const std::lock_guard lock(unfinished_mutex_);
  if (earlier) {
    unfinished_rekey_ = {std::move(*earlier), options, std::move(settled), std::move(stored)};
    return;
  }
  unfinished_rekey_.reset();
  OV_LOG_ERROR(ctx,
               "the device key before the rotation cannot be opened; a database that is "
               "still under it will be made anew");
  updateRecord(ctx, options, settled, stored);
}

bool Phase2LocalDeviceKeyPoster::OpenDatabase(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                              const std::string& cache_dir) {
  std::optional<UnfinishedRekey> unfinished;
  {
    const std::lock_guard lock(unfinished_mutex_);
    unfinished.swap(unfinished_rekey_);
  }
  try {
    return openDatabase(ctx, provider, cache_dir, unfinished);
  } catch (...) {
    // The next sign-in on this object finds the key loaded already, and has only this to tell it
    // that the file may be under the key before. A key that was dropped is loaded afresh.
    const std::lock_guard lock(unfinished_mutex_);
    if (!unfinished_rekey_ && provider.HasDeviceKey()) unfinished_rekey_ = std::move(unfinished);
    throw;
  }
}

bool Phase2LocalDeviceKeyPoster::openDatabase(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                              const std::string& cache_dir,
                                              const std::optional<UnfinishedRekey>& unfinished) {
  bool under_earlier_key = false;
  // Only a file that the look below found under no key is made anew: one that it found under the
  // key, or did not find, and that does not open then, has been re-keyed by another process.
  bool lost = false;
  // The record gives up the box of the key before only once the data folder is known to hold the
  // file under the key: a session in memory, or a folder that cannot be used this time, leaves the
  // file as it was, and the next sign-in with the folder still needs that box.
  bool settle = false;
  if (const DeviceKeyPtr key = provider.GetDeviceKeyAllowNone()) {
    const bool is_dev = !GCtx()->HasOVClient() || GetOVClient()->IsDev();
    const auto path = getDBFilepath(cache_dir, GCtx()->GetUID(), GCtx()->GetOVDeviceID(), is_dev);
    const SecretBytes earlier_key =
        unfinished ? DeriveDatabaseKey(unfinished->earlier_key) : SecretBytes();
    if (!unfinished) {
      // With no rotation pending, only a file that the key does not open is of note here. One that
      // another connection holds may be under a key that it is re-keying to: opened once that
      // connection has let go, it would be taken for unreadable and made anew.
      switch (FindKeyOfFile(path, DeriveDatabaseKey(*key), {}, GetLog())) {
        case FileKey::kUnavailable:
          OV_THROW(kTransient, kDatabase,
                   "the database cannot be opened now; it may be in use by another process");
        case FileKey::kNeither:
          refuseIfUnderStoredKey(ctx, provider, path);
          reportLostDatabase(ctx);
          lost = true;
          break;
        case FileKey::kNoFile:
        case FileKey::kEarlierKey:
        case FileKey::kKey:
          break;
      }
    } else if (!unfinished->settled) {
      under_earlier_key =
          keepsEarlierKey(ctx, provider, path, DeriveDatabaseKey(*key), earlier_key, lost);
    } else {
      switch (RekeyFromEarlierKey(path, DeriveDatabaseKey(*key), earlier_key, GetLog())) {
        case EarlierKey::kUnavailable:
          // Opened under the new key, the file would be taken for unreadable and made anew. The
          // record keeps both keys, so that the next sign-in tries again.
          OV_THROW(kTransient, kDatabase,
                   "the database could not be read to finish the device key's rotation, and is "
                   "kept for the next sign-in");
        case EarlierKey::kNeither:
          refuseIfUnderStoredKey(ctx, provider, path);
          reportLostDatabase(ctx);
          lost = true;
          break;
        case EarlierKey::kNotNeeded:
        case EarlierKey::kRekeyed:
          break;
      }
      settle = !path.empty();
    }
  }
  if (under_earlier_key) {
    const DeviceKeyProvider earlier(std::make_shared<const DeviceKey>(unfinished->earlier_key));
    GCtx()->setDB(&earlier, cache_dir, /*keep_unreadable=*/!lost);
  } else {
    GCtx()->setDB(&provider, cache_dir, /*keep_unreadable=*/!lost);
  }
  if (settle) updateRecord(ctx, unfinished->options, *unfinished->settled, unfinished->as_read);
  const std::lock_guard lock(unfinished_mutex_);
  database_under_earlier_key_ = under_earlier_key;
  return unfinished.has_value();
}

// While the chain does not show the rotation's link, the server may yet go back to the key before,
// whose box is the only one that its old KWK opens: the file stays under that key, and a new file
// is made under it.
bool Phase2LocalDeviceKeyPoster::keepsEarlierKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                                 const std::filesystem::path& path, ByteView key,
                                                 ByteView earlier_key, bool& lost) {
  switch (FindKeyOfFile(path, key, earlier_key, GetLog())) {
    case FileKey::kUnavailable:
      // Under the wrong key, the file would be taken for unreadable and made anew.
      OV_THROW(kTransient, kDatabase, "the database could not be read to find its key");
    case FileKey::kKey:
      // Re-keyed already by an earlier build.
      return false;
    case FileKey::kNeither:
      refuseIfUnderStoredKey(ctx, provider, path);
      reportLostDatabase(ctx);
      lost = true;
      return true;
    case FileKey::kNoFile:
    case FileKey::kEarlierKey:
      return true;
  }
  return true;
}

// Another process on the same files may have rotated the key since this one loaded it, and re-keyed
// the file: before the file is made anew, the stored record is read again. A file that a key of the
// record opens is kept, and the key held here dropped, so that the next sign-in loads the record's.
// Only a KWK that opens a box of the record shows its keys: an answer that the server has none, or
// one that opens no box, leaves them unknown, and the file is kept for the next sign-in.
void Phase2LocalDeviceKeyPoster::refuseIfUnderStoredKey(const ContextPtr& ctx,
                                                        DeviceKeyProvider& provider,
                                                        const std::filesystem::path& path) {
  LoadDeviceKeyDiagnostics diagnostics;
  const auto record = readRecord(ctx, GCtx()->GetInitAuthOptions(), diagnostics);
  if (!record || record->device_id() != GCtx()->GetOVDeviceID().str()) return;
  ContextPtr anonymous = ctx->Clone();
  anonymous->SetDeviceKeyAllowNone(nullptr);
  const auto kwk = fetchKWK(anonymous, OVDeviceID(record->device_id()));
  bool opened_any = false;
  for (const std::string* box :
       {&record->device_key_ciphertext(), &record->next_device_key_ciphertext(),
        &record->previous_device_key_ciphertext(),
        &record->previous_device_key_ciphertext_old_kwk()}) {
    const auto stored_key = kwk ? key_wrapping::TryUnwrap(*box, *kwk, kBoxAlgorithm) : std::nullopt;
    if (!stored_key) continue;
    opened_any = true;
    switch (FindKeyOfFile(path, DeriveDatabaseKey(*stored_key), {}, GetLog())) {
      case FileKey::kKey:
        OV_LOG_ERROR(ctx,
                     "the database is under a device key that the stores hold, but this "
                     "process does not; the key is loaded again at the next sign-in");
        ClearCache(ctx, provider);
        OV_THROW(kTransient, kDatabase,
                 "the database is under a later device key of this device; sign in again");
      case FileKey::kUnavailable:
        OV_THROW(kTransient, kDatabase, "the database could not be read to find its key");
      case FileKey::kNoFile:
      case FileKey::kEarlierKey:
      case FileKey::kNeither:
        break;
    }
  }
  if (!opened_any) {
    OV_THROW(kTransient, kDatabase,
             "the database opens under no device key held here, and the stored record could not "
             "be opened to look for its key; it is kept for the next sign-in");
  }
}

// A rotation that follows stores no box of the key before: the open database must not stay under
// it. Throws if the re-key fails.
void Phase2LocalDeviceKeyPoster::leaveEarlierKey(const ContextPtr& ctx, const DeviceKey& key) {
  const std::lock_guard lock(unfinished_mutex_);
  if (!database_under_earlier_key_) return;
  OV_LOG_INFO(ctx, "re-keying the database, which the rotation before left under the key before");
  GetDBConn()->Rekey(DeriveDatabaseKey(key));
  database_under_earlier_key_ = false;
}

void Phase2LocalDeviceKeyPoster::reportLostDatabase(const ContextPtr& ctx) const {
  const InternalError error(
      static_cast<int>(ErrorCode::kGeneric),
      "the database opens under no device key of this device, and is made anew",
      InternalErrorExtendedCode::kDatabase);
  OV_LOG_ERROR(ctx, error.get_error_msg());
  // The key server shares the kinds of unexpected error and has none for a lost database: the event
  // names no kind, and its error says that the database is what failed.
  if (GCtx()->HasTelemetry()) {
    GetTelemetry()->QueueUnexpectedError(ctx, GCtx()->GetUID().str(), orvaned::v1::UE_UNUSED,
                                         error.ToErrorDesc());
  }
}

std::optional<SecretKeySeedBase> Phase2LocalDeviceKeyPoster::fetchKWK(
    const ContextPtr& ctx, const OVDeviceID& device_id) const {
  try {
    return key_wrapping::Fetch(ctx, *GCtx(), device_id.ToHexString());
  } catch (const HTTPResponseException& error) {
    if (error.get_api_code() == OrvanedErrorCode::kNotFound) {
      OV_LOG_INFO(ctx, "KWK is not found: ", error.get_error_msg());
      return std::nullopt;
    }
    OV_LOG_ERROR(ctx, "HTTPResponse exception aborting: ", error.get_error_msg());
    throw;
  } catch (const CurlError& error) {
    OV_LOG_ERROR(ctx, "network error fetching KWK, aborting: ", error.get_error_msg());
    throw;
  } catch (...) {
    OV_LOG_ERROR(ctx,
                 "getting KWK error: ", ExceptionToErrorDesc(std::current_exception()).printf());
    throw;
  }
}

// Stored first: the server must never know of a key that this device could lose. The inbox
// counters of what the entry held before, a key that was cleared or never posted, go along, and
// stay where the post fails: they show that this machine was on the user's chain. Another process
// that found the same record lost may have stored and posted its own key since it was read: that
// key is loaded, not written over.
std::optional<DeviceSecretStorage> Phase2LocalDeviceKeyPoster::makeAndPostDeviceKey(
    const ContextPtr& ctx, const Options& options,
    std::optional<client::SecretStoreSigchainInboxState>& carried,
    const std::vector<std::string>& unopened, bool last) {
  key_wrapping::RequireKeyServer(*GCtx());
  std::vector<StoredCopy> copies = readEachCopy(ctx, recordName(options));
  const auto wipe = gsl::finally([&] {
    for (StoredCopy& copy : copies) Wipe(copy.as_read);
  });
  const auto stored_since = [&](const StoredCopy& copy) {
    const bool holds_key =
        copy.record.has_device_key_ciphertext() || copy.record.has_next_device_key_ciphertext();
    return holds_key &&
           std::ranges::find(unopened, copy.record.SerializeAsString()) == unopened.end();
  };
  if (!last && std::ranges::any_of(copies, stored_since)) {
    OV_LOG_INFO(ctx, "the stores hold a key that another process stored meanwhile; loading it");
    return std::nullopt;
  }
  Record merged;
  for (const StoredCopy& copy : copies) {
    if (copy.record.has_sigchain_inbox()) mergeInboxState(merged, copy.record.sigchain_inbox());
  }
  carried = merged.has_sigchain_inbox()
                ? std::optional<client::SecretStoreSigchainInboxState>(merged.sigchain_inbox())
                : std::nullopt;
  // Where both stores hold one record, it is written over only as it was read.
  std::optional<ByteView> replacing;
  if (!last && copies.size() == 1 && copies.front().in_main && copies.front().in_dedicated) {
    replacing = ByteView(copies.front().as_read);
  }

  const DeviceKey key = DeviceKey::KeyGen(options.enable_pqc);
  const OVDeviceID device_id = GenerateOVDeviceID();
  const auto kwk = SecretKeySeedBase::KeyGen();
  Record record;
  record.set_device_key_ciphertext(key_wrapping::Wrap(key, kwk, kBoxAlgorithm));
  record.set_device_id(device_id.str());
  record.set_key_made_at(ToUnixNanos(GetClock()->UTCnow()));
  if (carried) *record.mutable_sigchain_inbox() = *carried;
  if (!storeNewKey(ctx, options, record, replacing)) {
    OV_LOG_INFO(ctx, "the stored record changed before the new key was stored; reading it again");
    return std::nullopt;
  }

  try {
    GetOVClient()->PostDeviceKey(
        ctx, MakeDeviceKeyRequest(GCtx(), device_id.ToHexString(), key, kwk, options.is_ephemeral,
                                  options.is_anonymous));
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to post device key: ", error.what());
    if (!carried) {
      const RecordName name = recordName(options);
      GetManager()->PushNewTask<SecretStoreDeleteTask>(ctx, name.main, name.dedicated);
      throw;
    }
    // Only over the record written here: another process may have stored its own key since. A
    // key that stays behind was never posted and opens nothing; the next key takes its counters.
    Bytes written = protoSerializeToBytes(record);
    const ScopedWipe wipe(written);
    try {
      writeInboxStateOnly(ctx, options, *carried, ByteView(written));
    } catch (const std::exception& failure) {
      OV_LOG_ERROR(ctx, "the unposted device key stays stored: ", failure.what());
    }
    throw;
  }
  return DeviceSecretStorage(key, device_id);
}

void Phase2LocalDeviceKeyPoster::install(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                         const Options& options,
                                         const DeviceSecretStorage& device) {
  provider.SetDeviceKey(std::make_shared<const DeviceKey>(device.get_device_key()));
  GCtx()->setOVDeviceID(device.get_device_id());
  secret_storage_cache_.Add(ctx, GCtx()->GetUID(), kPhase2DeviceKeySuffix, kAnyServer, options,
                            device.get_device_key(), device.get_device_id());
}

void Phase2LocalDeviceKeyPoster::dropCacheEntry(const ContextPtr& ctx) {
  secret_storage_cache_.Remove(ctx, GCtx()->GetUID(), kPhase2DeviceKeySuffix, kAnyServer,
                               GCtx()->GetInitAuthOptions());
}

std::string Phase2LocalDeviceKeyPoster::getSentinelFilepath() const {
  if (data_dir_.empty() || data_dir_ == db::kInMemory) return {};
  return (data_dir_ / StrCat("orvane_device_", GCtx()->GetUID())).string();
}

Status Phase2LocalDeviceKeyPoster::createSentinelFile() const {
  const std::string path = getSentinelFilepath();
  if (path.empty()) {
    return ErrorDesc(ErrorCode::kGeneric, "sentinel filepath is empty, not creating sentinel file");
  }
  return TouchFile(path, ovtls::io::IOMode::kWrite, "Error creating sentinel file: ");
}

Status Phase2LocalDeviceKeyPoster::checkSentinelFile() const {
  const std::string path = getSentinelFilepath();
  if (path.empty()) {
    return ErrorDesc(ErrorCode::kGeneric,
                     "sentinel filepath is empty, sentinel file not available");
  }
  return TouchFile(path, ovtls::io::IOMode::kRead, "Error reading sentinel file: ");
}

bool IsDeviceKeyRecord(ByteView stored) {
  client::DeviceSecretStorageEncrypted record;
  return record.ParseFromArray(stored.data(), gsl::narrow<int>(stored.size())) &&
         !record.device_key_ciphertext().empty();
}

std::string to_string(const Phase2LocalDeviceKeyPoster::LoadDeviceKeyDiagnostics& diagnostics) {
  return StrCat(
      "corrupted=", diagnostics.corrupted, ", legacy=", diagnostics.legacy,
      ", partial=", diagnostics.partial, ", no_key_in_slots=", diagnostics.no_key_in_slots,
      ", sentinel_file=", diagnostics.sentinel_file, ", dss_usable=", diagnostics.dss_usable,
      ", kwk_unavailable=", diagnostics.kwk_unavailable, ", retry_count=", diagnostics.retry_count);
}

std::string to_string(Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult::Result result) {
  return detail::EnumName(result, {"ALREADY_LOADED", "EXISTING_KEY_LOADED", "NEW_KEY_CREATED"},
                          "<unknown result ");
}

}  // namespace orvane
