// Verified accounts, and the cache through which a load of users shares them.

#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/context.h"
#include "sigchain/account_chain.h"

namespace orvane {

// Never changed once it is shared: an update works on a copy.
class Account {
 public:
  Account() = default;
  explicit Account(account_sigchain::State chain) : chain_(std::move(chain)) {}

  std::string GetAccountID() const { return chain_.GetChainIden(); }
  const account_sigchain::State& AccountChain() const { return chain_; }
  account_sigchain::State& AccountChain() { return chain_; }

 private:
  account_sigchain::State chain_;
};

// Thread-safe.
class IAccountLoader {
 public:
  virtual ~IAccountLoader() = default;

  // Verifies `links` and applies them to the caller's `account`. Returns whether its chain grew. If
  // this throws, the account may hold some of the links.
  virtual bool LoadAccount(const ContextPtr& ctx, Account& account, const FetchedLinks& links) = 0;
  // From memory or from the database; null if neither has it.
  virtual std::shared_ptr<const Account> GetAccountFromCache(const ContextPtr& ctx,
                                                             const std::string& account_id) = 0;
  // False, and nothing is stored, if the account in memory, or else the stored one, is at least as
  // far. Unless it throws, memory then holds the account, or one at least as far.
  virtual bool StoreAccount(const ContextPtr& ctx,
                            const std::shared_ptr<const Account>& account) = 0;
  virtual void EvictIdleCacheEntries(const ContextPtr& ctx) = 0;
};

}  // namespace orvane
