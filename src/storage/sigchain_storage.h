#pragma once

#include <functional>
#include <optional>

#include <string>

#include "core/chain_types.h"
#include "core/context.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/fwd.h"
#include "storage/kv_store.h"

namespace orvane {

namespace user_sigchain {
class State;
}
namespace account_sigchain {
class State;
}

// Verified chain states and chain tails in the encrypted database. Thread-safe.
//
// A record is a version byte and a serialised message. A fetch returns false, and leaves its output
// alone, if there is no record, if it has another version, or if it does not parse; in the last
// case the record is logged and deleted. A failure of the database is thrown.
class SigchainStorage : public Contextified, public LabelingLogger {
 public:
  explicit SigchainStorage(GlobalContext* gctx);

  void StoreUser(const ContextPtr& ctx, const UserID& uid, const user_sigchain::State& state) const;
  bool FetchUser(const ContextPtr& ctx, const UserID& uid, user_sigchain::State* state) const;

  // Storing refuses an empty id.
  void StoreAccount(const ContextPtr& ctx, const std::string& account_id,
                    const account_sigchain::State& state) const;
  bool FetchAccount(const ContextPtr& ctx, const std::string& account_id,
                    account_sigchain::State* state) const;

  // Both refuse an empty `iden`.
  void StoreTail(const ContextPtr& ctx, ChainType type, const std::string& iden,
                 const orvaned::v1::LinkHash& tail) const;
  bool FetchTail(const ContextPtr& ctx, ChainType type, const std::string& iden,
                 orvaned::v1::LinkHash* tail) const;
  // Stores `tail` unless the stored one, read in the same transaction, is one that `may_replace`
  // refuses: another process on the same database may have recorded a later tail since this one
  // read it. Returns that stored tail where it refused it, and nothing where it stored `tail`.
  std::optional<orvaned::v1::LinkHash> ReplaceTail(
      const ContextPtr& ctx, ChainType type, const std::string& iden,
      const orvaned::v1::LinkHash& tail,
      const std::function<bool(const orvaned::v1::LinkHash&)>& may_replace) const;

  static std::string AccountStorageKey(const std::string& account_id);
  // Earlier versions kept up to four records of an account.
  static std::string AccountStorageKeyOld(const std::string& account_id, bool adn, bool idp);

 private:
  void findAndDeleteOldAccountEntries(const ContextPtr& ctx, const std::string& account_id) const;

  const localstorage::Permanent permanent_;
  const localstorage::Cache cache_;
};

}  // namespace orvane
