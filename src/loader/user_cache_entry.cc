#include "loader/user_cache_entry.h"

#include <algorithm>
#include <gsl/util>

#include "db/transaction.h"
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

  std::shared_ptr<const User> held;
  if (result_ && !result_->IsError()) held = result_->GetResult();
  StartRequestResult start{.cached_result = arg.FromScratch() ? std::nullopt : result_,
                           .started = !busy_,
                           .behind = behind(),
                           .held = std::move(held),
                           .request = ++requests_};
  busy_ = true;
  return start;
}

namespace {

// How one user's chains stand against another's.
enum class Order {
  kSame,    // Neither has a link that the other lacks.
  kAhead,   // The first has links that the other lacks, and lacks none that it has.
  kBehind,  // The other way round.
  kApart,   // Each has links that the other lacks, on different chains.
};

// Compares each chain that both users carry: the user's own, and their account's and addresses'
// where both have the same one. A chain of another account or address than the other user's is not
// compared. Calls `ahead` for each chain on which `user` is further on than `other`.
template <typename OnAhead>
Order CompareChains(const User& user, const User& other, const OnAhead& ahead) {
  bool further = false;
  bool behind = false;
  const auto compare = [&](const sigchain_utils::IChainState& mine,
                           const sigchain_utils::IChainState& theirs) {
    if (mine.GetSeqno() > theirs.GetSeqno()) {
      further = true;
      ahead(mine);
    }
    behind = behind || mine.GetSeqno() < theirs.GetSeqno();
  };
  compare(user.GetStateForCache(), other.GetStateForCache());
  if (user.AccountChain().GetChainIden() == other.AccountChain().GetChainIden()) {
    compare(user.AccountChain(), other.AccountChain());
  }
  for (const email_sigchain::State& mine : user.EmailChains()) {
    for (const email_sigchain::State& theirs : other.EmailChains()) {
      if (TailStorage::StoredIden(mine) == TailStorage::StoredIden(theirs)) compare(mine, theirs);
    }
  }
  if (further == behind) return further ? Order::kApart : Order::kSame;
  return further ? Order::kAhead : Order::kBehind;
}

Order CompareChains(const User& user, const User& other) {
  return CompareChains(user, other, [](const sigchain_utils::IChainState&) {});
}

// Whether `user` stands for `other`: as far on in every chain, and holding every key of theirs
// that its chain keeps.
bool Covers(const User& user, const User& other) {
  const Order order = CompareChains(user, other);
  return (order == Order::kAhead || order == Order::kSame) &&
         !user.GetStateForCache().LacksKeysHeldBy(other.GetStateForCache());
}

// The tail of `chain`, one of a user's, as the entry keeps it.
RecordedTail TailOf(const sigchain_utils::IChainState& chain) {
  const ChainType type = chain.GetChainType();
  return {.chain = type,
          .iden = type == ChainType::USER ? "" : TailStorage::StoredIden(chain),
          .hash = chain.GetTailHash(),
          .seqno = chain.GetSeqno()};
}

}  // namespace

UserCacheEntry::Weighed UserCacheEntry::weigh(const User& offered, bool same_replaces) {
  const User* held = UserOf(result_);
  if (!held) return Weighed::kReplaces;
  std::vector<RecordedTail> further;
  const Order order = CompareChains(offered, *held, [&](const sigchain_utils::IChainState& chain) {
    further.push_back(TailOf(chain));
  });
  switch (order) {
    case Order::kAhead:
      return Weighed::kReplaces;
    case Order::kSame:
      return same_replaces ? Weighed::kReplaces : Weighed::kAsFar;
    case Order::kBehind:
      return Weighed::kBehind;
    case Order::kApart:
      break;
  }
  // Each is further on than the other in a chain of its own. A user made of the two would be one
  // that no load verified: the held one stays, and is fetched again until a load brings a user
  // with the offered one's tails too.
  for (const RecordedTail& tail : further) markBehind(tail);
  return Weighed::kApart;
}

UserCacheEntry::Kept UserCacheEntry::keptFor(Weighed weighed) const {
  switch (weighed) {
    case Weighed::kReplaces:
    case Weighed::kAsFar:
      return {.current = true};
    case Weighed::kBehind:
      // Only a user is ever ahead of another.
      if (result_ && !result_->IsError()) return {.further = result_->GetResult().get()};
      break;
    case Weighed::kApart:
      break;
  }
  return {};
}

UserCacheEntry::Kept UserCacheEntry::SetResult(std::optional<UserLoadResult> result,
                                               uint64_t request) {
  const std::lock_guard lock(mutex_);
  const User* offered = UserOf(result);
  if (offered && lacksUnrecorded(*offered)) {
    keepKeysHeldBy(*offered);
    return {.lacks_verified = true};
  }
  if (offered) {
    const Weighed weighed = weigh(*offered, /*same_replaces=*/true);
    if (weighed != Weighed::kReplaces) {
      keepKeysHeldBy(*offered);
      settleApart(result->GetResult(), weighed);
      return keptFor(weighed);
    }
  }
  result_ = std::move(result);
  result_request_ = request;
  stored_ = false;
  if (offered) settleApart();
  return {.current = true};
}

void UserCacheEntry::SetResultUnlessOvertaken(std::optional<UserLoadResult> result,
                                              const User* held, uint64_t request) {
  const std::lock_guard lock(mutex_);
  if (const User* current = UserOf(result_);
      current && current != held && result_request_ > request) {
    // Only a load beside the holder puts a user here while the holder runs: one further on than
    // the user held at the start in a chain of its own, or with more keys for the same chains.
    if (!held) return;
    const Order order = CompareChains(*current, *held);
    if (order == Order::kAhead || order == Order::kApart) return;
  }
  result_ = std::move(result);
  result_request_ = request;
  stored_ = false;
}

UserCacheEntry::Kept UserCacheEntry::OfferUser(const UserPtr& user, uint64_t request) {
  const std::lock_guard lock(mutex_);
  if (lacksUnrecorded(*user)) {
    keepKeysHeldBy(*user);
    return {.lacks_verified = true};
  }
  const Weighed weighed = weigh(*user, /*same_replaces=*/false);
  if (weighed == Weighed::kReplaces) {
    result_ = user;
    result_request_ = request;
    stored_ = false;
  } else {
    keepKeysHeldBy(*user);
  }
  settleApart(user, weighed);
  return keptFor(weighed);
}

void UserCacheEntry::KeepKeysOfRecord(const User& record) {
  const std::lock_guard lock(mutex_);
  keepKeysHeldBy(record);
}

void UserCacheEntry::keepKeysHeldBy(const User& offered) {
  if (!result_ || result_->IsError()) return;
  const UserPtr& held = result_->GetResult();
  UserPtr kept = User::WithKeysHeldBy(held, offered);
  if (kept == held) return;
  // The keys taken in are written with `offered`, into a record that may not be this one's.
  result_ = std::move(kept);
  stored_ = false;
}

void UserCacheEntry::settleApart(const UserPtr& offered, Weighed weighed) {
  if (weighed == Weighed::kApart) {
    addApart(offered);
    return;
  }
  settleApart();
}

void UserCacheEntry::KeepApart(const UserPtr& user) {
  const std::lock_guard lock(mutex_);
  if (!user->GetStateForCache().HoldsSecretKeys()) return;
  addApart(user);
  settleApart();
}

void UserCacheEntry::addApart(const UserPtr& user) {
  // A load that began before a user apart was kept may bring one behind them, without the
  // generations whose seeds they hold: each stays until a user stands for them.
  std::shared_ptr<const User> added = user;
  for (const auto& earlier : apart_) added = User::WithKeysHeldBy(added, *earlier);
  bool stood_for = false;
  for (auto& earlier : apart_) {
    std::shared_ptr<const User> kept = User::WithKeysHeldBy(earlier, *added);
    if (Covers(*kept, *added)) {
      earlier = std::move(kept);
      stood_for = true;
    }
  }
  if (stood_for) return;
  std::erase_if(apart_, [&](const auto& earlier) { return Covers(*added, *earlier); });
  apart_.push_back(std::move(added));
}

void UserCacheEntry::settleApart() {
  // The entry's user took in what its chain keeps of the users apart whenever it was made by a load
  // that started after they were kept, or as it stayed; one made before may still lack it.
  for (const auto& apart : apart_) keepKeysHeldBy(*apart);
  const User* held = UserOf(result_);
  if (!held) return;
  std::erase_if(apart_, [&](const auto& apart) { return Covers(*held, *apart); });
}

std::vector<std::shared_ptr<const User>> UserCacheEntry::ApartUsers() const {
  const std::lock_guard lock(mutex_);
  return apart_;
}

UserCacheEntry::Kept UserCacheEntry::Weigh(const User& user) const {
  const std::lock_guard lock(mutex_);
  if (lacksUnrecorded(user)) return {.lacks_verified = true};
  const User* held = UserOf(result_);
  if (!held) return {.current = true};
  switch (CompareChains(user, *held)) {
    case Order::kAhead:
    case Order::kSame:
      return keptFor(Weighed::kReplaces);
    case Order::kBehind:
      return keptFor(Weighed::kBehind);
    case Order::kApart:
      break;
  }
  return keptFor(Weighed::kApart);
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

bool UserCacheEntry::lacksUnrecorded(const User& user) const {
  return std::ranges::any_of(
      lacked_, [&](const RecordedTail& tail) { return tail.unrecorded && Lacks(user, tail); });
}

bool UserCacheEntry::HoldsUnrecordedTails() const {
  const std::lock_guard lock(mutex_);
  const User* held = UserOf(result_);
  return std::ranges::any_of(lacked_, [&](const RecordedTail& tail) {
    return tail.unrecorded && (!held || Lacks(*held, tail));
  });
}

std::shared_ptr<const User> UserCacheEntry::HeldUser() const {
  const std::lock_guard lock(mutex_);
  if (!result_ || result_->IsError()) return nullptr;
  return result_->GetResult();
}

uint64_t UserCacheEntry::RecordedSeqno(ChainType type, const std::string& iden) const {
  const std::lock_guard lock(mutex_);
  uint64_t furthest = 0;
  for (const RecordedTail& tail : lacked_) {
    if (tail.chain == type && tail.iden == iden && tail.seqno) {
      furthest = std::max(furthest, *tail.seqno);
    }
  }
  return furthest;
}

bool UserCacheEntry::Stored(const User& user) const {
  const std::lock_guard lock(mutex_);
  return stored_ && UserOf(result_) == &user;
}

void UserCacheEntry::MarkStored(const User& user) {
  const std::lock_guard lock(mutex_);
  if (UserOf(result_) == &user) stored_ = true;
}

bool UserCacheEntry::HoldsUnstoredKeys() const {
  const std::lock_guard lock(mutex_);
  const User* held = UserOf(result_);
  return (!stored_ && held && held->GetStateForCache().HoldsSecretKeys()) ||
         std::ranges::any_of(
             apart_, [](const auto& apart) { return apart->GetStateForCache().HoldsSecretKeys(); });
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

UserCacheEntry::Kept UserLoaderTask::SetResult(std::optional<UserLoadResult> result) {
  if (start_.started && !(result && !result->IsError())) {
    entry_->SetResultUnlessOvertaken(std::move(result), start_.held.get(), start_.request);
    return {};
  }
  if (start_.started) return entry_->SetResult(std::move(result), start_.request);
  if (result && !result->IsError()) {
    return entry_->OfferUser(result->GetResult(), start_.request);
  }
  return {};
}

UserPtr UserLoaderTask::StoreUser(const ContextPtr& ctx, const UserPtr& user) const {
  const std::lock_guard lock(storing_);
  // A write that throws leaves the user unstored, for the next load from them to write.
  bool holds_user = false;
  const std::unique_ptr<User> record = write(ctx, *user, holds_user);
  if (holds_user) entry_->MarkStored(*user);
  if (!record) return user;
  // Another process saved keys of this chain that this one's answer lacked: the database keeps
  // them, and so does what this process serves.
  entry_->KeepKeysOfRecord(*record);
  return User::WithKeysHeldBy(user, *record);
}

std::unique_ptr<User> UserLoaderTask::write(const ContextPtr& ctx, const User& user,
                                            bool& holds_user) const {
  std::unique_ptr<User> record;
  holds_user = true;
  const UserID uid = user.GetUserID();
  // Read, weighed and written in one immediate transaction: another process on the same database
  // may store this user between a read and a write made apart, and its seeds would be written
  // away. A database that another process holds fails the write, which the next load makes again.
  db::InImmediateTransaction(*storage_.GetDBConn(), [&] {
    // As in the entry: the holder writes again chains as far on as the stored ones, for the time
    // of its check; a load beside it only chains further on. An earlier load may finish after a
    // later one, so a record further on is never replaced by one behind it, in the user's own
    // chain nor in their account's or an address's.
    if (auto stored = std::make_unique<user_sigchain::State>(uid, /*is_self=*/false);
        storage_.FetchUser(ctx, uid, stored.get())) {
      auto stored_user = std::make_unique<User>(user.GCtx(), std::move(stored));
      const user_sigchain::State& earlier = stored_user->GetStateForCache();
      const Order order = CompareChains(user, *stored_user);
      const bool lacks_held = user.GetStateForCache().LacksKeysHeldBy(earlier);
      if (order == Order::kBehind || order == Order::kApart ||
          (!start_.started && order == Order::kSame)) {
        // The record stays, but takes in the seeds and escrow device keys of `user` that it
        // keeps: the load that wrote it may have been answered without their boxes.
        if (earlier.LacksKeysHeldBy(user.GetStateForCache())) {
          user_sigchain::State kept = earlier.Clone();
          kept.KeepKeysHeldBy(user.GetStateForCache());
          storage_.StoreUser(ctx, uid, kept);
        }
        // A record apart from `user`, behind it in the user's own chain, lacks the generations
        // that the chain added since, and their seeds: memory alone holds those.
        holds_user =
            !(order == Order::kApart && user.GetStateForCache().GetSeqno() > earlier.GetSeqno());
        if (lacks_held) record = std::move(stored_user);
        return;
      }
      // A seed that another process opened, or that an earlier load held, is not written away.
      if (lacks_held) {
        user_sigchain::State kept = user.GetStateForCache().Clone();
        kept.KeepKeysHeldBy(earlier);
        storage_.StoreUser(ctx, uid, kept);
        record = std::move(stored_user);
        return;
      }
    }
    storage_.StoreUser(ctx, uid, user.GetStateForCache());
  });
  return record;
}

}  // namespace orvane
