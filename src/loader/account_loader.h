#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/contextified.h"
#include "platform/bucket_hash.h"
#include "storage/account_loader.h"
#include "storage/lru_cache.h"
#include "storage/sigchain_storage.h"

namespace orvane {

// Verifies account chains, and keeps the accounts in memory and in the database. Thread-safe.
class AccountLoader : public IAccountLoader, public Contextified {
 public:
  // By the accounts that the key server names for the users loaded.
  using Cache = LruCache<std::string, const Account, TextBuckets>;

  // The database of `gctx` must be open.
  explicit AccountLoader(GlobalContext* gctx);

  bool LoadAccount(const ContextPtr& ctx, Account& account, const FetchedLinks& links) override;
  std::shared_ptr<const Account> GetAccountFromCache(const ContextPtr& ctx,
                                                     const std::string& account_id) override;
  bool StoreAccount(const ContextPtr& ctx, const std::shared_ptr<const Account>& account) override;
  void EvictIdleCacheEntries(const ContextPtr& ctx) override;

 private:
  // Held across the database calls, so that an older account cannot overwrite a newer one.
  std::mutex mutex_;
  SigchainStorage storage_;
  Cache cache_;
};

}  // namespace orvane
