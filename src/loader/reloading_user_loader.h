#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "storage/user_loader.h"

namespace orvane {

// Gives a user whose load failed a second one from scratch, unless that cannot help: the fault may
// have lain in what was cached. The second answer is final. Everything else is passed through.
//
// A seed that the signed-in user's device lacks after a load from scratch too was never boxed for
// it: until the chain grows, later loads that lack it keep their answer instead of loading the
// whole chain again for it, which would bring no more.
class ReloadingUserLoader : public Contextified, public IUserLoader, public LabelingLogger {
 public:
  ReloadingUserLoader(GlobalContext* gctx, std::unique_ptr<IUserLoader> inner);

  // Also fails the signed-in user if this device lacks a seed that it should have been given.
  UserLoadResults LoadUserBatch(const ContextPtr& ctx, const BatchLoadUserArgs& args) override;

  std::string DebugUser(const ContextPtr& ctx, const UserID& uid,
                        const v1::SigchainToken& token) override {
    return inner_->DebugUser(ctx, uid, token);
  }
  std::optional<std::string> GetCurrentUserAccountID(const ContextPtr& ctx) override {
    return inner_->GetCurrentUserAccountID(ctx);
  }
  void EvictIdleCacheEntries(const ContextPtr& ctx) override { inner_->EvictIdleCacheEntries(ctx); }
  const RetrySettings& GetRetrySettings() const override { return inner_->GetRetrySettings(); }
  account_sigchain::State LoadAccountChain(const ContextPtr& ctx, const std::string& account_id,
                                           const UserID& uid, bool force_latest) override;
  bool MaybeProvisionRootWithRetry(const ContextPtr& ctx, const DeviceInfo& device) override {
    return inner_->MaybeProvisionRootWithRetry(ctx, device);
  }
  bool HoldsSignedHeader(const ContextPtr& ctx, const User& user,
                         const v1::OuterLink& header) override {
    return inner_->HoldsSignedHeader(ctx, user, header);
  }
  void ReviewFromBackupKey(const ContextPtr& ctx, const User& user, const std::string& backup_key,
                           const std::vector<OVDeviceID>& to_revoke) override {
    inner_->ReviewFromBackupKey(ctx, user, backup_key, to_revoke);
  }

 protected:
  // As LoadUserBatch would answer the batch of this one request.
  UserLoadResult loadOne(const ContextPtr& ctx, const LoadUserArg& arg) override;

 private:
  // For the signed-in user, the oldest generation whose seed this device should have and lacks.
  std::optional<uint32_t> missingSeed(const User& user) const;
  // Whether a load from scratch of this very chain lacked a seed too, or failed.
  bool lackedFromScratch(const User& user) const;
  // Hands out an answer that lacks a seed as it is, not loaded again, where a load from scratch of
  // the same chain lacked it too; reports the lack if it is new.
  void keepLacking(const ContextPtr& ctx, const User& user, uint32_t generation);
  // The answer to `arg` of a load from scratch, made for the lack of `lacking` if that is not null.
  UserLoadResult afterRetry(const ContextPtr& ctx, const LoadUserArg& arg, UserLoadResult retried,
                            std::shared_ptr<const User> lacking);
  // The user cached for `arg` where the cache may answer it without the network, however long ago
  // the user was checked, and the user has every tail recorded for their chains; null otherwise.
  std::shared_ptr<const User> cachedCurrent(const ContextPtr& ctx, const LoadUserArg& arg);
  // Whether this device recorded a tail of one of `user`'s chains (their own, their account's or an
  // address's) that `user` lacks, or could not read the one it recorded: a load verified links
  // past them.
  bool behindRecordedTail(const ContextPtr& ctx, const User& user) const;
  // Takes note of the answer of a load from scratch.
  void noteFromScratch(const UserLoadResult& answer);
  // The error that the answer becomes; reported once for each chain and generation lacking.
  ErrorDesc reportMissingSeed(const ContextPtr& ctx, const User& user, uint32_t generation);
  // Whether this chain's lack of this generation is yet to be reported; notes it as reported.
  bool firstReportOf(const User& user, uint32_t generation);
  // Whether a second load could be made at all.
  static bool mayReload(const ContextPtr& ctx, const LoadUserArg& arg);
  bool should_reload(const ContextPtr& ctx, const UserLoadError& error,
                     const LoadUserArg& arg) const;

  const std::unique_ptr<IUserLoader> inner_;
  // The length of the signed-in user's chain that a load from scratch found lacking a seed, or
  // that one made for the lack failed to bring again; 0 for none.
  std::atomic<uint64_t> lacking_from_scratch_{0};
  // The length of the signed-in user's chain and the generation whose lack was reported last;
  // zeros for none.
  struct Lack {
    uint64_t seqno = 0;
    uint32_t generation = 0;
    bool operator==(const Lack&) const = default;
  };
  std::mutex reported_mutex_;
  Lack reported_lacking_;
};

// Gives `gctx`, whose database must be open, those of the tail storage, the account loader and the
// user loader that it does not have yet.
void InstallLoaders(GlobalContext* gctx);

}  // namespace orvane
