#include "loader/account_loader.h"

#include "core/exceptions.h"
#include "db/transaction.h"
#include "loader/cache_limits.h"

namespace orvane {

AccountLoader::AccountLoader(GlobalContext* gctx)
    : Contextified(gctx), storage_(gctx), cache_(kLoaderCacheCapacity) {}

bool AccountLoader::LoadAccount(const ContextPtr&, Account& account, const FetchedLinks& links) {
  account_sigchain::State& state = account.AccountChain();
  const uint64_t old_seqno = state.GetSeqno();
  const v1::LinkHash old_tail = state.GetTailHash();
  const bool advanced =
      account_builder::Builder::VerifyAndApplyChainUpdate(*GetClock(), state, links);

  // A domain counts only once its own chain has confirmed it, and that chain is not fetched. A
  // chain that was started again, for this account or another, confirms nothing it had before.
  const bool restarted = old_seqno != 0 && !state.HasSeenLink(old_tail);
  if (state.has_new_adn(restarted ? 0 : old_seqno)) state.clear_recent_adn_details();
  return advanced;
}

std::shared_ptr<const Account> AccountLoader::GetAccountFromCache(const ContextPtr& ctx,
                                                                  const std::string& account_id) {
  const std::lock_guard lock(mutex_);
  const auto now = CacheTime(*GetClock());
  if (auto cached = cache_.Get(account_id, now)) return cached;

  account_sigchain::State state;
  if (!storage_.FetchAccount(ctx, account_id, &state)) return nullptr;
  auto account = std::make_shared<const Account>(std::move(state));
  cache_.Put(account_id, account, now);
  return account;
}

bool AccountLoader::StoreAccount(const ContextPtr& ctx,
                                 const std::shared_ptr<const Account>& account) {
  const std::string id = account->GetAccountID();
  if (id.empty()) {
    OV_THROW(kGeneric, kUserLoader, "trying to store account without ID (empty state?)");
  }

  const std::lock_guard lock(mutex_);
  const auto now = CacheTime(*GetClock());
  const uint64_t seqno = account->AccountChain().GetSeqno();
  if (const auto cached = cache_.Get(id, now);
      cached && cached->AccountChain().GetSeqno() >= seqno) {
    return false;
  }
  // The stored record is read again, and written, in one immediate transaction, whatever the copy
  // in memory: another process on the same database may have stored the account further on since
  // this one read it, or may store it between a read and a write made apart. A newer account may
  // also have left memory while a load that began before it was still at work.
  std::shared_ptr<const Account> further;
  const bool stored = db::InImmediateTransaction(*GetDBConn(), [&] {
    if (account_sigchain::State held;
        storage_.FetchAccount(ctx, id, &held) && held.GetSeqno() >= seqno) {
      if (held.GetSeqno() > seqno) further = std::make_shared<const Account>(std::move(held));
      return false;
    }
    storage_.StoreAccount(ctx, id, account->AccountChain());
    return true;
  });
  // Cached only once nothing is left to write: a write that fails (a disk full for a moment) leaves
  // the account for the next store of it to write, which a cached copy would have passed over. A
  // record as far on, which another process stored, leaves nothing to write; the copy in memory is
  // behind this one, which this load has verified, and would hold every later load to its links.
  // A record further on is what memory takes instead: this load began before it was stored, and
  // every later load is held to its tail.
  cache_.Put(id, further ? further : account, now);
  return stored;
}

void AccountLoader::EvictIdleCacheEntries(const ContextPtr&) {
  const std::lock_guard lock(mutex_);
  // An account is immutable, so whoever still holds one has no need of its entry.
  cache_.EvictIdle(CacheTime(*GetClock()), kLoaderCacheMaxIdle);
}

}  // namespace orvane
