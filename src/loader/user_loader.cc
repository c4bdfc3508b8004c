#include "loader/user_loader.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "core/exceptions.h"
#include "loader/batch.h"
#include "loader/cache_limits.h"
#include "loader/load_requirements.h"
#include "loader/user_cache_entry.h"
#include "net/performance_instrumenter.h"
#include "storage/tail_storage.h"
#include "user/user.h"

namespace orvane {

// Counts and times a batch load for as long as it lives. Finishing one user may load another, and
// which one is up to the server: the count bounds that recursion.
class UserLoader::OutstandingRequest {
 public:
  OutstandingRequest(UserLoader& loader, const BatchLoadUserArgs& args)
      : OutstandingRequest(loader, &args, nullptr) {}
  OutstandingRequest(UserLoader& loader, const LoadUserArg& arg)
      : OutstandingRequest(loader, nullptr, &arg) {}
  OutstandingRequest(const OutstandingRequest&) = delete;
  OutstandingRequest& operator=(const OutstandingRequest&) = delete;

  ~OutstandingRequest() {
    using std::chrono::milliseconds;
    const auto elapsed = duration_cast<milliseconds>(std::chrono::steady_clock::now() - start_);
    const auto called = [&](const std::string& uid, const LoadUserArg& arg) {
      instrumenter_->GetChainLoaderInstrumenter()->UserLoaderCalled(
          uid, arg.Freshness() == milliseconds::zero(), elapsed);
    };
    if (single_) called(single_->ToIPCRequestArg().uid(), *single_);
    if (args_) {
      for (const auto& [uid, arg] : *args_) called(uid.str(), arg);
    }

    // Loads end in the reverse order of their start on each thread.
    t_outstanding.pop_back();
  }

 private:
  static constexpr int kMaxNestedLoads = 10;

  // One of `args` and `single` is given.
  OutstandingRequest(UserLoader& loader, const BatchLoadUserArgs* args, const LoadUserArg* single)
      : loader_(loader), args_(args), single_(single), instrumenter_(loader.GetPerfInstrumenter()) {
    if (depthOnThisThread() == kMaxNestedLoads) {
      OV_THROW_AS("registerOutstandingRequest", kGeneric, kUserLoader,
                  "too many recursive user load calls");
    }
    t_outstanding.push_back(&loader_);
  }

  // The loads of this loader that the calling thread is in the middle of.
  int depthOnThisThread() const {
    return static_cast<int>(std::ranges::count(t_outstanding, &loader_));
  }

  // The loaders of the loads that this thread is in the middle of, innermost last. Only this
  // thread touches it, and it holds at most kMaxNestedLoads entries of each loader.
  static thread_local std::vector<const UserLoader*> t_outstanding;

  UserLoader& loader_;
  const BatchLoadUserArgs* const args_;
  const LoadUserArg* const single_;
  const std::shared_ptr<PerformanceInstrumenter> instrumenter_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

thread_local std::vector<const UserLoader*> UserLoader::OutstandingRequest::t_outstanding;

UserLoader::UserLoader(GlobalContext* gctx, size_t max_users_per_batch)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "UserLoader"),
      storage_(gctx),
      max_users_per_batch_(max_users_per_batch),
      // Whoever holds an entry besides the cache, a load or one about to wait for it, keeps it in:
      // were it dropped, the next load of the user would take a new entry and run beside that one.
      // Copies are made only under `mutex_`, so a count of one cannot be a copy on its way. So do
      // keys that the write of their user failed to store (a disk full for a moment): dropped, they
      // would be lost to this device for as long as the server boxes them no more. The next load of
      // the user writes them, and lets the entry go. So does a tail of links that a load verified
      // where the database could not even be read to check it: until a load brings those links,
      // the entry alone knows that the user stored is from before them.
      cache_(kLoaderCacheCapacity,
             [](const auto& entry) {
               return entry.use_count() > 1 || entry->HoldsUnstoredKeys() ||
                      entry->HoldsUnrecordedTails();
             }),
      read_whole_(kLoaderCacheCapacity) {}

UserLoadResults UserLoader::LoadUserBatch(const ContextPtr& ctx, const BatchLoadUserArgs& args) {
  BatchLoadResult loaded = loadAndStoreUsers(ctx, args);
  reloadModifiedSelf(ctx, args, loaded);
  return std::move(loaded.answers);
}

// What LoadUserBatch does for a batch of `arg` alone, step for step; only a user who has to be
// fetched gets a batch.
UserLoadResult UserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  if (!arg.HasUID()) throw InvalidLoadUserArgException("load arg must specify a uid");
  // Made only for a fetch: a cached answer does without them.
  std::optional<BatchLoadUserArgs> args;
  std::optional<BatchLoadResult> loaded;
  {
    const OutstandingRequest outstanding(*this, arg);
    std::unique_ptr<UserLoaderTask> task;
    std::exception_ptr failed;
    // Returned in place, not assigned: a cached answer is the common case.
    std::optional<ReloadRequirement> reload = [&]() -> std::optional<ReloadRequirement> {
      try {
        task = getUserTask(ctx, arg);
        ctx->ThrowOnCanceled();
        const User* cached = task->CachedUser();
        return computeReloadRequirement(ctx, GCtx(), *this, arg, task->CachedResult(),
                                        task->CachedUserBehind(),
                                        cached ? readWhole(arg.GetUID(), *cached) : std::nullopt);
      } catch (...) {
        failed = std::current_exception();
        return std::nullopt;
      }
    }();
    if (failed) {
      // As in the batch, the entry is released before the error is taken.
      task.reset();
      return ExceptionToErrorDesc("getUserOrContext", failed);
    }
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): nothing cached always asks for a load
    if (!reload) return *task->CachedResult();

    args.emplace().Add(arg);
    loaded.emplace(Batch(ctx, *this, *args).Run(std::move(task), std::move(*reload)));
  }
  reloadModifiedSelf(ctx, *args, *loaded);
  return std::move(loaded->answers.at(args->begin()->first));
}

void UserLoader::reloadModifiedSelf(const ContextPtr& ctx, const BatchLoadUserArgs& args,
                                    BatchLoadResult& loaded) {
  if (!loaded.modified_self) return;

  // The caller is to see the link that was just posted.
  const UserID self = GCtx()->GetUID();
  if (!args.Contains(self)) {
    OV_THROW(kGeneric, kProgrammingError,
             "Programming error: We modified the current user when loading, but the current user "
             "wasn't requested");
  }
  const LoadUserArg again =
      LoadUserArg(args.at(self)).SetFromScratch(false).SetAccountIDHint("").SetForceLatest();
  // A failure of that load as a whole is the signed-in user's answer alone: the others of the batch
  // keep theirs.
  UserLoadResult answer = invokeWithErrorCapture(
      "reloadModifiedSelf", [&] { return loadAndStoreUsers(ctx, {again}).answers.at(self); });
  loaded.answers.insert_or_assign(self, std::move(answer));
}

void UserLoader::noteReadWhole(const UserID& uid, const std::string& tail, WholeRead asked) {
  const std::lock_guard lock(read_whole_mutex_);
  const auto now = CacheTime(*GetClock());
  // Two recent loads that read the same chain whole revealed between them what either asked for.
  if (const auto earlier = read_whole_.Get(uid, now);
      earlier && earlier->tail == tail && WholeRead{.at = earlier->at}.RecentAt(now)) {
    asked.emails |= earlier->asked.emails;
    asked.account |= earlier->asked.account;
  }
  read_whole_.Put(uid, std::make_shared<ReadTo>(ReadTo{.tail = tail, .asked = asked, .at = now}),
                  now);
}

std::optional<WholeRead> UserLoader::readWhole(const UserID& uid, const User& user) {
  return readWhole(uid, user.TailLinkHash().hash());
}

std::optional<WholeRead> UserLoader::readWhole(const UserID& uid, const std::string& tail) {
  const std::lock_guard lock(read_whole_mutex_);
  const auto now = CacheTime(*GetClock());
  const auto read = read_whole_.Get(uid, now);
  if (!read || read->tail != tail || !WholeRead{.at = read->at}.RecentAt(now)) {
    return std::nullopt;
  }
  WholeRead found = read->asked;
  found.at = read->at;
  return found;
}

std::optional<std::string> UserLoader::GetCurrentUserAccountID(const ContextPtr& ctx) {
  const auto task = getUserTask(ctx, LoadUserArg(GCtx()->GetUID()).SetNoNetwork(true));
  const User* self = task->CachedUser();
  if (!self || !self->KnownAccountID()) return std::nullopt;
  return self->GetAccountID();
}

void UserLoader::EvictIdleCacheEntries(const ContextPtr&) {
  const std::lock_guard lock(mutex_);
  cache_.EvictIdle(CacheTime(*GetClock()), kLoaderCacheMaxIdle);
}

UserLoader::BatchLoadResult UserLoader::loadAndStoreUsers(const ContextPtr& ctx,
                                                          const BatchLoadUserArgs& args) {
  if (args.empty()) return {};
  const OutstandingRequest outstanding(*this, args);
  return Batch(ctx, *this, args).Run();
}

std::unique_ptr<UserLoaderTask> UserLoader::getUserTask(const ContextPtr& ctx,
                                                        const LoadUserArg& arg) {
  if (!arg.HasUID()) throw InvalidLoadUserArgException("load arg must specify a uid");
  return std::make_unique<UserLoaderTask>(ctx, findOrReadEntry(ctx, arg.GetUID()), arg, storage_,
                                          storing_);
}

std::vector<RecordedTail> RecordedTailsLacked(GlobalContext* gctx, const ContextPtr& ctx,
                                              const SigchainStorage& storage, const User& user) {
  std::vector<RecordedTail> lacked;
  const TailStorage* tails = gctx->HasTailStorage() ? gctx->GetTailStorage() : nullptr;
  const auto check = [&](const sigchain_utils::IChainState& chain) {
    const ChainType type = chain.GetChainType();
    const std::string iden = TailStorage::StoredIden(chain);
    if (iden.empty()) return;
    const auto lacks = [&](v1::LinkHash tail) {
      if (chain.HasSeenLink(tail)) return;
      lacked.push_back(
          {.chain = type, .iden = type == ChainType::USER ? "" : iden, .hash = std::move(tail)});
    };
    if (v1::LinkHash tail; storage.FetchTail(ctx, type, iden, &tail)) lacks(std::move(tail));
    if (tails) {
      if (auto unwritten = tails->Unwritten(type, iden)) lacks(std::move(*unwritten));
    }
  };
  check(user.GetStateForCache());
  check(user.AccountChain());
  for (const email_sigchain::State& email : user.EmailChains()) check(email);
  return lacked;
}

std::shared_ptr<UserCacheEntry> UserLoader::findOrReadEntry(const ContextPtr& ctx,
                                                            const UserID& uid) {
  const std::lock_guard lock(mutex_);
  const auto now = CacheTime(*GetClock());
  if (auto entry = cache_.Get(uid, now)) return entry;

  const auto instrumenter = GetPerfInstrumenter();
  instrumenter->GetChainLoaderInstrumenter()->UserCacheMiss();
  std::optional<UserLoadResult> stored;
  // A load that recorded a tail may have failed to store its user, or not have been allowed to;
  // and another process on the database may have recorded one that refused a load here.
  std::vector<RecordedTail> lacked;
  auto state = std::make_unique<user_sigchain::State>(uid, uid == GCtx()->GetUID());
  if (storage_.FetchUser(ctx, uid, state.get())) {
    auto user = std::make_shared<const User>(GCtx(), std::move(state));
    lacked = RecordedTailsLacked(GCtx(), ctx, storage_, *user);
    stored = UserPtr(std::move(user));
  } else {
    instrumenter->GetChainLoaderInstrumenter()->UserDiskCacheMiss();
  }
  auto entry = std::make_shared<UserCacheEntry>(std::move(stored), std::move(lacked));
  cache_.Put(uid, entry, now);
  return entry;
}

}  // namespace orvane
