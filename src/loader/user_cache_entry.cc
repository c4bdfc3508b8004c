#include "loader/user_cache_entry.h"

#include <algorithm>
#include <gsl/util>

#include "storage/tail_storage.h"
#include "user/user.h"

namespace orvane {

namespace {

// The user of a result, or null for an error or no result.
const User* UserOf(const std::optional<UserLoadResult>& result) {
  if (!result || result->IsError()) return nullptr;
  return &*result->GetResult();
}

// Whether `user` lacks `tail`, which is of one of their chains.
bool Lacks(const User& user, const RecordedTail& tail) {
  switch (tail.chain) {
    case ChainType::USER:
      return !user.GetStateForCache().HasSeenLink(tail.hash);
    case ChainType::ACCOUNT: {
      const account_sigchain::State& account = user.AccountChain();
      return account.GetChainIden() == tail.iden && !account.HasSeenLink(tail.hash);
    }
    case ChainType::EMAIL:
      return std::ranges::any_of(user.EmailChains(), [&](const email_sigchain::State& email) {
        return TailStorage::StoredIden(email) == tail.iden && !email.HasSeenLink(tail.hash);
      });
    default:
      return false;
  }
}

}  // namespace

ChainsBehind UserCacheEntry::behind() {
  const User* held = UserOf(result_);
  // Kept for a user to come.
  if (!held || lacked_.empty()) return {};
  std::erase_if(lacked_, [&](const RecordedTail& tail) { return !Lacks(*held, tail); });
  ChainsBehind chains;
  for (const RecordedTail& tail : lacked_) {
    chains.user |= tail.chain == ChainType::USER;
    chains.account |= tail.chain == ChainType::ACCOUNT;
    chains.email |= tail.chain == ChainType::EMAIL;
  }
  return chains;
}

UserCacheEntry::StartRequestResult UserCacheEntry::StartRequest(const ContextPtr& ctx,
                                                                const LoadUserArg& arg) {
  std::unique_lock lock(mutex_);
  if (arg.NoNetwork()) return {.cached_result = result_, .behind = behind()};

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

  StartRequestResult start{.cached_result = arg.FromScratch() ? std::nullopt : result_,
                           .started = !busy_,
                           .behind = behind()};
  busy_ = true;
  return start;
}

namespace {

// Whether `user` has links that `other` lacks (1), lacks links that `other` has (-1), or neither
// or both (0). The user's own chain decides first; where it is as long in both, the account's and
// the addresses' chains that both carry decide. A chain of another account or address than the
// other user's is not compared.
int CompareChains(const User& user, const User& other) {
  if (user.GetSeqno() != other.GetSeqno()) return user.GetSeqno() > other.GetSeqno() ? 1 : -1;
  bool ahead = false;
  bool behind = false;
  const auto compare = [&](uint64_t mine, uint64_t theirs) {
    ahead = ahead || mine > theirs;
    behind = behind || mine < theirs;
  };
  if (user.AccountChain().GetChainIden() == other.AccountChain().GetChainIden()) {
    compare(user.AccountSeqno(), other.AccountSeqno());
  }
  for (const email_sigchain::State& mine : user.EmailChains()) {
    for (const email_sigchain::State& theirs : other.EmailChains()) {
      if (mine.GetChainIden() == theirs.GetChainIden()) compare(mine.GetSeqno(), theirs.GetSeqno());
    }
  }
  return ahead == behind ? 0 : (ahead ? 1 : -1);
}

// The tail of `chain`, an account's or an address's chain of the user whom `other` replaces, if
// `other` has a chain of that account or address that lacks it: the user's own chain decides which
// of two users is kept, and the one kept may be behind the other on those.
std::optional<RecordedTail> TailLackedBy(const User& other,
                                         const sigchain_utils::IChainState& chain) {
  if (chain.GetSeqno() == 0) return std::nullopt;
  RecordedTail tail{.chain = chain.GetChainType(),
                    .iden = TailStorage::StoredIden(chain),
                    .hash = chain.GetTailHash(),
                    .seqno = chain.GetSeqno()};
  if (!Lacks(other, tail)) return std::nullopt;
  return tail;
}

}  // namespace

void UserCacheEntry::SetResult(std::optional<UserLoadResult> result) {
  const std::lock_guard lock(mutex_);
  const User* held = UserOf(result_);
  const User* offered = UserOf(result);
  if (held && offered && CompareChains(*offered, *held) < 0) return;
  replace(std::move(result));
}

void UserCacheEntry::OfferUser(const UserPtr& user) {
  const std::lock_guard lock(mutex_);
  const User* held = UserOf(result_);
  if (held && CompareChains(*user, *held) <= 0) return;
  replace(user);
}

void UserCacheEntry::replace(std::optional<UserLoadResult> result) {
  std::vector<RecordedTail> kept;
  const User* held = UserOf(result_);
  const User* offered = UserOf(result);
  if (held && offered && held != offered) {
    // Only a chain whose tail differs is looked at further.
    const auto compare = [&](const sigchain_utils::IChainState& mine,
                             const sigchain_utils::IChainState* theirs) {
      if (!theirs || theirs->GetTailHash().hash() == mine.GetTailHash().hash()) return;
      if (auto tail = TailLackedBy(*offered, mine)) kept.push_back(std::move(*tail));
    };
    compare(held->AccountChain(), &offered->AccountChain());
    for (const email_sigchain::State& email : held->EmailChains()) {
      const auto same = std::ranges::find(offered->EmailChains(), email.GetChainIden(),
                                          &email_sigchain::State::GetChainIden);
      compare(email, same == offered->EmailChains().end() ? nullptr : &*same);
    }
  }
  result_ = std::move(result);
  for (const RecordedTail& tail : kept) markBehind(tail);
}

void UserCacheEntry::MarkBehind(const RecordedTail& tail) {
  const std::lock_guard lock(mutex_);
  markBehind(tail);
}

void UserCacheEntry::markBehind(const RecordedTail& tail) {
  // A tail that the cached user has goes first: it would otherwise outrank one that they lack.
  behind();
  const auto same_chain = [&](const RecordedTail& other) {
    return other.chain == tail.chain && other.iden == tail.iden;
  };
  for (const RecordedTail& other : lacked_) {
    if (!same_chain(other)) continue;
    if (other.hash.hash() == tail.hash.hash()) return;
    // On one chain, a user who has the further tail has the nearer.
    if (other.seqno && tail.seqno && *other.seqno >= *tail.seqno) return;
  }
  if (tail.seqno) {
    std::erase_if(lacked_, [&](const RecordedTail& other) {
      return same_chain(other) && other.seqno && *other.seqno < *tail.seqno;
    });
  }
  lacked_.push_back(tail);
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
  // As in the entry: the holder writes again chains as far on as the stored ones, for the time of
  // its check; a load beside it only chains further on. An earlier load may finish after a later
  // one, so a record further on is never replaced by one behind it, in the user's own chain nor in
  // their account's or an address's.
  if (auto stored = std::make_unique<user_sigchain::State>(uid, /*is_self=*/false);
      storage_.FetchUser(ctx, uid, stored.get())) {
    const int order = CompareChains(user, User(user.GCtx(), std::move(stored)));
    if (order < 0 || (!start_.started && order == 0)) return;
  }
  storage_.StoreUser(ctx, uid, user.GetStateForCache());
}

}  // namespace orvane
