#include "loader/user_cache_entry.h"

#include <gsl/util>

#include "user/user.h"

namespace orvane {

UserCacheEntry::StartRequestResult UserCacheEntry::StartRequest(const ContextPtr& ctx,
                                                                const LoadUserArg& arg) {
  std::unique_lock lock(mutex_);
  if (arg.NoNetwork()) return {result_, false};

  if (busy_ && !arg.AllowNonExclusiveLock()) {
    ++waiting_;
    const auto counted = gsl::finally([this] { --waiting_; });
    released_.wait(lock, ctx->GetCanceler(), [this] { return !busy_; });
  }
  if (ctx->IsCanceled()) {
    // This waiter may have used up the wake-up that another one needs.
    released_.notify_one();
    ctx->ThrowOnCanceled();
  }

  StartRequestResult start{arg.FromScratch() ? std::nullopt : result_, !busy_};
  busy_ = true;
  return start;
}

void UserCacheEntry::SetResult(std::optional<UserLoadResult> result) {
  const std::lock_guard lock(mutex_);
  result_ = std::move(result);
}

void UserCacheEntry::FinishRequest() {
  const std::lock_guard lock(mutex_);
  busy_ = false;
  // Most loads find the entry free, and leave it with nobody to wake.
  if (waiting_ > 0) released_.notify_one();
}

UserLoaderTask::UserLoaderTask(const ContextPtr& ctx, std::shared_ptr<UserCacheEntry> entry,
                               const LoadUserArg& arg, const SigchainStorage& storage,
                               std::mutex& storing)
    : entry_(std::move(entry)),
      storage_(storage),
      storing_(storing),
      start_(entry_->StartRequest(ctx, arg)) {}

UserLoaderTask::~UserLoaderTask() {
  if (start_.started) entry_->FinishRequest();
}

const User* UserLoaderTask::CachedUser() const {
  const auto& result = CachedResult();
  return result && !result->IsError() ? &*result->GetResult() : nullptr;
}

void UserLoaderTask::SetResult(std::optional<UserLoadResult> result) {
  if (start_.started) entry_->SetResult(std::move(result));
}

void UserLoaderTask::StoreUser(const ContextPtr& ctx, const User& user) const {
  if (!start_.started) return;
  const UserID uid = user.GetUserID();
  const std::lock_guard lock(storing_);
  // Only the load that holds the user's entry gets here, and the cache keeps an entry while it is
  // held; all the same, a longer stored chain is never replaced by a shorter one.
  if (user_sigchain::State stored(uid, /*is_self=*/false);
      storage_.FetchUser(ctx, uid, &stored) && stored.GetSeqno() > user.GetSeqno()) {
    return;
  }
  storage_.StoreUser(ctx, uid, user.GetStateForCache());
}

}  // namespace orvane
