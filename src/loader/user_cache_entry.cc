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

namespace {

// The seqno of the user's chain, or nothing for an error or no result.
std::optional<uint64_t> ChainLength(const std::optional<UserLoadResult>& result) {
  if (!result || result->IsError()) return std::nullopt;
  return result->GetResult()->GetSeqno();
}

}  // namespace

void UserCacheEntry::SetResult(std::optional<UserLoadResult> result) {
  const std::lock_guard lock(mutex_);
  const std::optional<uint64_t> held = ChainLength(result_);
  const std::optional<uint64_t> offered = ChainLength(result);
  if (held && offered && *offered < *held) return;
  result_ = std::move(result);
}

void UserCacheEntry::OfferUser(const UserPtr& user) {
  const std::lock_guard lock(mutex_);
  const std::optional<uint64_t> held = ChainLength(result_);
  if (held && *held >= user->GetSeqno()) return;
  result_ = user;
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
  if (start_.started) {
    entry_->SetResult(std::move(result));
  } else if (result && !result->IsError()) {
    entry_->OfferUser(result->GetResult());
  }
}

void UserLoaderTask::StoreUser(const ContextPtr& ctx, const User& user) const {
  const UserID uid = user.GetUserID();
  const std::lock_guard lock(storing_);
  // The holder writes again a chain as long as the stored one, for the time of its check; a load
  // beside it only a longer chain. An earlier load may finish after a later one, so a longer
  // stored chain is never replaced by a shorter one.
  if (user_sigchain::State stored(uid, /*is_self=*/false); storage_.FetchUser(ctx, uid, &stored)) {
    const uint64_t kept = stored.GetSeqno();
    if (kept > user.GetSeqno() || (!start_.started && kept == user.GetSeqno())) return;
  }
  storage_.StoreUser(ctx, uid, user.GetStateForCache());
}

}  // namespace orvane
