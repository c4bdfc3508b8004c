#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "loader/load_requirements.h"
#include "storage/lru_cache.h"
#include "storage/sigchain_storage.h"
#include "storage/user_loader.h"

namespace orvane {

class UserCacheEntry;
struct RecordedTail;
class UserLoaderTask;

// The most users that the key server takes in one request.
inline constexpr size_t kMaxUsersPerBatch = 200;

// The tails that this device recorded for the chains of `user` (their own, their account's and
// each address's) and that they lack: stored ones, and ones that passed their check here but are
// not written yet (the load that verified such a tail may have been unable to store its user as
// well). Where the stored user lacks one, it lies past their chain, by how much is not known.
std::vector<RecordedTail> RecordedTailsLacked(GlobalContext* gctx, const ContextPtr& ctx,
                                              const SigchainStorage& storage, const User& user);

// Turns what the key server says about users into verified users, and keeps those in memory and in
// the database. One load of a user runs at a time, on its caller's thread.
//
// It needs of `gctx` the database, the tail storage, the account loader, the key-server client, the
// worker pool and telemetry. Install it wrapped in a ReloadingUserLoader.
class UserLoader : public IUserLoader, public Contextified, public LabelingLogger {
 public:
  // By the users that loads name, whom received mail and meeting rosters choose.
  using Cache = LruCache<UserID, UserCacheEntry, IdBuckets>;

  explicit UserLoader(GlobalContext* gctx, size_t max_users_per_batch = kMaxUsersPerBatch);

  UserLoadResults LoadUserBatch(const ContextPtr& ctx, const BatchLoadUserArgs& args) override;
  // Empty: a user is personal data.
  std::string DebugUser(const ContextPtr&, const UserID&, const v1::SigchainToken&) override {
    return {};
  }
  std::optional<std::string> GetCurrentUserAccountID(const ContextPtr& ctx) override;
  void EvictIdleCacheEntries(const ContextPtr& ctx) override;
  const RetrySettings& GetRetrySettings() const override { return retry_settings_; }

  account_sigchain::State LoadAccountChain(const ContextPtr& ctx, const std::string& account_id,
                                           const UserID& uid, bool force_latest) override;
  bool MaybeProvisionRootWithRetry(const ContextPtr& ctx, const DeviceInfo& device) override;
  void ReviewFromBackupKey(const ContextPtr& ctx, const User& user, const std::string& backup_key,
                           const std::vector<OVDeviceID>& to_revoke) override;
  bool HoldsSignedHeader(const ContextPtr& ctx, const User& user,
                         const v1::OuterLink& header) override;

  // For a context that acts as the escrow device of `user`: gives that device new keys if its
  // present ones are out of date, with the administrator's device key `admin_key` co-signing.
  // Returns whether it posted.
  static bool RotateEscrowDeviceIfNeeded(const ContextPtr& ctx, GlobalContext* gctx,
                                         const User& user, const DeviceKey& admin_key);

 private:
  class Batch;
  class OutstandingRequest;

  struct BatchLoadResult {
    UserLoadResults answers;
    bool modified_self = false;  // The load posted a link to the signed-in user's chain.
  };

  // A user whom the cache answers is answered without a batch.
  UserLoadResult loadOne(const ContextPtr& ctx, const LoadUserArg& arg) override;

  BatchLoadResult loadAndStoreUsers(const ContextPtr& ctx, const BatchLoadUserArgs& args);
  // The caller of a load that posted to the signed-in user's chain is to see that link.
  void reloadModifiedSelf(const ContextPtr& ctx, const BatchLoadUserArgs& args,
                          BatchLoadResult& loaded);
  std::unique_ptr<UserLoaderTask> getUserTask(const ContextPtr& ctx, const LoadUserArg& arg);
  // Runs `read`, which reads `uid`'s chains without their cache entry and leaves in its argument
  // the tails that it recorded, whether it returns or throws. Those tails, and a stored tail that
  // refused the answer, may be ones that the cached user lacks.
  template <typename Read>
  auto readChainsPastTheCache(const ContextPtr& ctx, const UserID& uid, Read read);
  std::shared_ptr<UserCacheEntry> findOrReadEntry(const ContextPtr& ctx, const UserID& uid);
  // Takes note that a load which read the own chain of `uid` whole, asking for `asked`, verified it
  // to `tail`, whether it then made the user or was refused.
  void noteReadWhole(const UserID& uid, const std::string& tail, WholeRead asked);
  // What the loads that read the own chain of `uid` whole, up to the tail that `user` has, asked
  // for, within the freshness of a recent check; nothing if none did. Whatever that user lacks of
  // it, a load from scratch lacks too for as long: after it, a load from scratch asks again.
  std::optional<WholeRead> readWhole(const UserID& uid, const User& user);
  std::optional<WholeRead> readWhole(const UserID& uid, const std::string& tail);

  const SigchainStorage storage_;
  const size_t max_users_per_batch_;
  const RetrySettings retry_settings_;

  // Taken before an entry's mutex, and never held while waiting for an entry.
  std::mutex mutex_;
  // Held by a task while it stores a user; never while `mutex_` is.
  std::mutex storing_;
  // An entry stays while anything besides the cache holds it, so one user has one entry and one
  // load at a time. Beyond its capacity it grows only by the users of the loads in flight: each
  // batch holds at most one page of kMaxUsersPerBatch users (and the administrator that it adds),
  // a thread nests at most kMaxNestedLoads loads, and loads run on the host's and the pool's
  // threads. It shrinks back as they finish. An entry whose user holds seeds or escrow device keys
  // that are not stored stays too, until a load of the user writes them: only users whose
  // secrets were boxed to this device hold any, such as the signed-in user.
  Cache cache_;
  // The tail of each user's own chain that the last load to read it whole ended at, and when, as
  // far as the cache's capacity goes. In memory only: a restart reads each such chain whole once
  // more.
  struct ReadTo {
    std::string tail;
    WholeRead asked;
    std::chrono::nanoseconds at;
  };
  std::mutex read_whole_mutex_;
  LruCache<UserID, ReadTo, IdBuckets> read_whole_;
};

}  // namespace orvane
