#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/canceler.h"
#include "core/logging.h"
#include "device/device_secret_storage.h"
#include "host/contextified.h"
#include "keys/secret_key.h"
#include "orvane/errors.h"
#include "platform/bytes.h"
#include "proto/client/secret_store.pb.h"
#include "storage/user_loader.h"
#include "user/device_key_poster.h"

namespace orvane {

// The poster of the key by which the user's sigchain knows this device.
//
// The host's secret stores hold that key only in a box. What opens the box, the key-wrapping key
// (KWK), is held only by the key server, so neither side can use the key alone.
//
// A rotation stores the boxes of both keys before it posts its link. Wherever it is cut short, the
// device's generation on the chain then tells the next load which of the two is in force.
class Phase2LocalDeviceKeyPoster : public IDeviceKeyPoster,
                                   public Contextified,
                                   public LabelingLogger {
 public:
  // What a load met with, by which telemetry explains a device that has lost its key.
  struct LoadDeviceKeyDiagnostics {
    bool corrupted = false;  // The last read of the record did not parse.
    bool legacy = false;     // Never set.
    bool partial = false;    // The record showed a rotation under way.
    bool no_key_in_slots = false;
    bool sentinel_file = false;  // This machine has had a key for the user before.
    bool dss_usable = false;     // The dedicated secret store.
    bool kwk_unavailable = false;
    int32_t retry_count = 0;  // Failed reads before the one that succeeded.
  };

  struct EnsureDeviceKeyResult {
    enum class Result : int32_t {
      ALREADY_LOADED = 0,
      EXISTING_KEY_LOADED = 1,
      NEW_KEY_CREATED = 2
    };

    Result result = Result::ALREADY_LOADED;
    LoadDeviceKeyDiagnostics diagnostics;
    // The inbox counters of the stored record, however the key was come by.
    std::optional<client::SecretStoreSigchainInboxState> sigchain_inbox_state;
  };

  // `gctx` already has its logger. The cache is borrowed. `data_dir` takes the sentinel file, and
  // may be empty.
  Phase2LocalDeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache,
                             const std::string& data_dir);

  // Also sets the device id of the GlobalContext. Makes a new key, and so a new device, only if the
  // stored one is missing or lost for good: a failure that may pass is thrown.
  //
  // To resolve a rotation it loads the user, which needs the worker pool and telemetry.
  EnsureDeviceKeyResult EnsureDeviceKeyImpl(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                            const InitUserPersistentAuthOptions& options);
  void EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override {
    loadKey(ctx, provider, options);
  }

  // Also re-keys the database. If it throws, the provider has the old key. What fails after the
  // key server has taken the link is only logged. `provider` is borrowed for KeyAfterRotation.
  // In a session in memory, a rotation whose KWK does not open the box of the key of the file in
  // the data folder throws as transient before it stores anything.
  void RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  bool RotateDeviceKeyIfDue(const ContextPtr& ctx, DeviceKeyProvider& provider,
                            const RotationDue& due) override;
  DeviceKeyPtr KeyAfterRotation(const ContextPtr& ctx) override;
  // Reads the record; waits for a rotation under way.
  std::optional<UtcTime> KeyMadeAt(const ContextPtr& ctx) override;

  // Opens the user's database in `cache_dir`, under the key in `provider`. When a load has just
  // found a rotation's link on the chain, a file still under the key before is re-keyed first, and
  // only then does the stored record give up that key. While the chain does not show the link of
  // a rotation that the server holds, the file stays under the key before.
  // Returns whether it has so completed a rotation; the database's copy of the user then lists the
  // old key, and wants RefreshAfterRotation once the loaders are there.
  // A file that the provider's key does not open, but a key of the stored record does, is kept:
  // the provider is emptied and a transient error thrown, so that the next sign-in loads that key.
  // So is one while the server's KWK opens no box of the record, and the provider keeps its key.
  bool OpenDatabase(const ContextPtr& ctx, DeviceKeyProvider& provider,
                    const std::string& cache_dir);
  // Logs a failure.
  void RefreshAfterRotation(const ContextPtr& ctx) const;

  // Also empties the provider and the device id.
  void ClearCache(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  // Throws ClientException (kDeviceKeyNotCleared) if a store keeps the record, and unless `ctx`
  // carries the provider's key: work that began under an earlier key must not delete a later one.
  void ClearDeviceKeyLocal(const ContextPtr& ctx, DeviceKeyProvider& provider) override {
    clearDeviceKey(ctx, provider, /*keep_inbox_state=*/false);
  }
  // The record gives up its keys and keeps the inbox counters in place, so that no moment comes
  // when neither is stored; where a store refuses that, the whole record goes, as the key must.
  void ClearDeviceKeyForNewKey(const ContextPtr& ctx, DeviceKeyProvider& provider) override {
    clearDeviceKey(ctx, provider, /*keep_inbox_state=*/true);
  }

  // Waits for a rotation to end. Counters that are no higher than the stored ones are dropped.
  void StoreSecretStoreSigchainInboxState(
      const ContextPtr& ctx, const client::SecretStoreSigchainInboxState& state) override;

 private:
  using Options = InitUserPersistentAuthOptions;
  using Record = client::DeviceSecretStorageEncrypted;

  static constexpr auto kBoxAlgorithm = SecretKey::Algorithm::kXChaCha20Poly1305;

  struct RecordName {
    std::string main;
    std::optional<UserID> dedicated;
  };

  // A copy of the record as a store holds it; one that both hold alike is one copy.
  struct StoredCopy {
    Record record;
    Bytes as_read;
    bool in_dedicated = false;
    bool in_main = false;
  };

  void clearDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider, bool keep_inbox_state);

  // EnsureDeviceKeyImpl without the inbox counters of a key that was loaded before.
  EnsureDeviceKeyResult loadKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                const Options& options);

  // The record.
  RecordName recordName(const Options& options) const;
  // Each store read on its own; bytes that do not parse are logged and left out. The caller wipes
  // `as_read`.
  std::vector<StoredCopy> readEachCopy(const ContextPtr& ctx, const RecordName& name) const;
  std::optional<client::SecretStoreSigchainInboxState> storedInboxState(
      const ContextPtr& ctx, const Options& options, bool of_any_device = false) const;
  // Writes a record that holds `state` and no key, over `replacing` where it is given. `changed`,
  // where given, tells whether no store held `replacing` any more.
  bool writeInboxStateOnly(const ContextPtr& ctx, const Options& options,
                           const client::SecretStoreSigchainInboxState& state,
                           std::optional<ByteView> replacing, bool* changed = nullptr) const;
  // Puts in place of the record of the device `given_up` its counters alone, if it has any.
  // Returns whether the record is to stay: it did so, or a store holds another device's key.
  bool keepOnlyInboxState(const ContextPtr& ctx, const Options& options,
                          const std::string& given_up) const;
  // One read of the record. `found` tells whether a store held bytes, which may not parse.
  std::optional<Record> readRecordOnce(const ContextPtr& ctx, const RecordName& name,
                                       bool& found) const;
  static bool mergeInboxState(Record& record, const client::SecretStoreSigchainInboxState& state);
  // With `main_only`, the dedicated store is not asked.
  std::optional<Record> readRecord(const ContextPtr& ctx, const Options& options,
                                   LoadDeviceKeyDiagnostics& diagnostics,
                                   bool main_only = false) const;
  // For a key that exists nowhere else yet: throws unless a store takes it. With `replacing`, only
  // over that; returns false where no store held it any more, and nothing was written.
  bool storeNewKey(const ContextPtr& ctx, const Options& options, const Record& record,
                   std::optional<ByteView> replacing = std::nullopt) const;
  // Writes `record`, derived from `as_read`, only over a store that still holds `as_read`: one
  // written since, by another process's rotation or a key that it made in place of this one, keeps
  // what it holds. Logs the refusal of a store.
  // Returns whether a store took it.
  bool updateRecord(const ContextPtr& ctx, const Options& options, const Record& record,
                    ByteView as_read) const;

  // Loading.
  void repairDedicatedCopy(const ContextPtr& ctx, const Options& options,
                           const Record& unopened) const;
  // `unopened`, where given, gets each stored record that was read and opened no key.
  std::optional<DeviceSecretStorage> loadDeviceKeyFromSecretStore(
      const ContextPtr& ctx, const Options& options, EnsureDeviceKeyResult& outcome,
      std::vector<std::string>* unopened = nullptr);
  // The record with just one box, that of the key in force; nothing if there is no such key.
  // `as_read`, if given, gets the record as the stores held it.
  std::optional<Record> loadDeviceKeyCiphertextFromSecretStoreLocked(
      const ContextPtr& ctx, const Options& options, LoadDeviceKeyDiagnostics& diagnostics,
      Record* as_read = nullptr, bool main_only = false);
  // The key of the record that the stores hold, or with `main_only` the main store. `as_read` gets
  // the record as it was last read.
  std::optional<DeviceSecretStorage> loadFromStores(const ContextPtr& ctx, const Options& options,
                                                    EnsureDeviceKeyResult& outcome, bool main_only,
                                                    Record& as_read);
  // Sets `is_next`, if given, when the key is the second of a record that still has two.
  // `as_read`, where `record` has been settled since it was read, is the record as the stores
  // held it.
  std::optional<DeviceKey> unlock(const ContextPtr& ctx, const Record& record,
                                  LoadDeviceKeyDiagnostics& diagnostics, bool* is_next = nullptr,
                                  const Record* as_read = nullptr);
  void reportLostDatabase(const ContextPtr& ctx) const;
  // Whether the database is to be opened under `earlier_key` rather than `key`. Sets `lost` for a
  // file that opens under neither.
  bool keepsEarlierKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                       const std::filesystem::path& path, ByteView key, ByteView earlier_key,
                       bool& lost);
  void refuseIfUnderStoredKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                              const std::filesystem::path& path);
  void leaveEarlierKey(const ContextPtr& ctx, const DeviceKey& key);
  // Re-keys the open database to `key`, or remembers that it is still under the key before.
  void rekeyOpenDatabase(const ContextPtr& ctx, const DeviceKey& key);
  // Gives the rotation that `record` is made for the boxes of the key of the file in the data
  // folder.
  void keepKeyOfFolderFile(const ContextPtr& ctx, const DeviceKeyProvider& provider,
                           const SecretKeySeedBase& new_kwk, Record& record) const;
  struct UnfinishedRekey;
  bool openDatabase(const ContextPtr& ctx, DeviceKeyProvider& provider,
                    const std::string& cache_dir, const std::optional<UnfinishedRekey>& unfinished);
  std::optional<DeviceKey> unlockEither(const ContextPtr& ctx, const Record& record,
                                        const SecretKeySeedBase& kwk, bool* is_next);
  void keepEarlierKey(const ContextPtr& ctx, const Options& options, const Record& record,
                      const SecretKeySeedBase& kwk, const Record& as_read);
  std::optional<SecretKeySeedBase> fetchKWK(const ContextPtr& ctx,
                                            const OVDeviceID& device_id) const;
  // Sets `carried` to the inbox counters that the new record took over. Nothing, unless `last`,
  // where the stores hold a key that is not among the `unopened` records, or no longer hold the one
  // that was read: another process has stored a key meanwhile, to be loaded in place of a new one.
  std::optional<DeviceSecretStorage> makeAndPostDeviceKey(
      const ContextPtr& ctx, const Options& options,
      std::optional<client::SecretStoreSigchainInboxState>& carried,
      const std::vector<std::string>& unopened, bool last);
  void install(const ContextPtr& ctx, DeviceKeyProvider& provider, const Options& options,
               const DeviceSecretStorage& device);
  void dropCacheEntry(const ContextPtr& ctx);
  void clearGuestRecord(const ContextPtr& ctx, const Options& options) const;

  // The sentinel file.
  std::string getSentinelFilepath() const;
  Status createSentinelFile() const;
  Status checkSentinelFile() const;

  // Rotation.
  // Settles `record`, as read, on the key that the chain has; where the record is stored so, sets
  // `as_read`, if given, to what the stores hold now.
  bool findDeviceInSigchain(const ContextPtr& ctx, const Options& options, Record& record,
                            Record* as_read = nullptr);
  // `withheld`, if given, tells whether the server holds the key of a rotation whose link the chain
  // does not show yet. `stored`, if given, gets the record as the stores hold it.
  Record settleCurrentKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                          const Options& options, bool* withheld = nullptr,
                          Bytes* stored = nullptr);
  void postRotation(const ContextPtr& ctx, DeviceKeyProvider& provider, const Options& options,
                    UserPtr user, const DeviceKey& new_key, const SecretKeySeedBase& new_kwk,
                    Record& record);
  bool recoverFromFailedPost(const ContextPtr& ctx, DeviceKeyProvider& provider,
                             const DeviceKey& new_key);
  // `stored` is the record as the stores held it before `record` was settled. Returns the record
  // that it stored, if a store took it.
  std::optional<Record> completeRotation(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                         const Options& options, const DeviceKey& new_key,
                                         Record record, const Record& stored);
  UserPtr loadLatestSelf(const ContextPtr& ctx) const;
  // Throws if ClearDeviceKeyLocal has run since the rotation began.
  void refuseAfterLogout() const;
  void noteInboxState(const ContextPtr& ctx, Record& record) const;

  IDeviceSecretStorageCache& secret_storage_cache_;
  const std::filesystem::path data_dir_;
  // Keeps a rotation and an update of the inbox's counters from overwriting each other's record.
  std::mutex mutex_;
  // The one that the last rotation was for, if there has been any. Guarded by `mutex_`.
  DeviceKeyProvider* rotated_provider_ = nullptr;
  // A rotation that a load found on the chain, while the database may be under the key before.
  struct UnfinishedRekey {
    DeviceKey earlier_key;
    Options options;
    std::optional<Record> settled;  // What to store then; none while the chain lags.
    Bytes as_read;                  // The record that `settled` is written over.
  };
  std::mutex unfinished_mutex_;
  std::optional<UnfinishedRekey> unfinished_rekey_;  // Guarded by `unfinished_mutex_`.
  // The open database is under the key before a rotation, and not under the provider's: the chain
  // does not show the rotation's link, or the re-key that completed it failed. Guarded by
  // `unfinished_mutex_`.
  bool database_under_earlier_key_ = false;
  // Keeps an update of the counters from writing back a record that has just been deleted. Taken
  // after `mutex_`, which cannot serve: a rotation that finds the device revoked deletes the
  // record.
  std::mutex deletion_mutex_;
  // How often ClearDeviceKeyLocal has deleted the record, and how often before the rotation under
  // way began (guarded by `mutex_`).
  // A logout counts once it begins, and not only once it has deleted the record.
  std::atomic<uint64_t> clears_ = 0;
  uint64_t clears_before_rotation_ = 0;
  // Cancels the rotation's link while it is on its way, which it is only under `deletion_mutex_`.
  std::mutex posting_mutex_;
  std::shared_ptr<Canceler> posting_;  // Guarded by `posting_mutex_`.
};

// Whether bytes that a secret store holds are a record that a sign-in takes a key from: one that
// parses and has the box of a key. Whether the box opens is not known here.
bool IsDeviceKeyRecord(ByteView stored);

std::string to_string(const Phase2LocalDeviceKeyPoster::LoadDeviceKeyDiagnostics& diagnostics);
std::string to_string(Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult::Result result);

}  // namespace orvane
