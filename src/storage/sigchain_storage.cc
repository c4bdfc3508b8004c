/*
 * Writes chain states and chain tails as versioned rows and reads them back. The public methods
 * describe a row as a `Record` (table, key, version) and pass it to `store` or `fetch`, which
 * alone handle the version byte and the wiping of buffers. User and account states go to the cache
 * table, tails to the permanent one. `ReplaceTail` joins a fetch and a store of a tail in one
 * transaction.
 */
#include "storage/sigchain_storage.h"

#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include <gsl/narrow>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "db/transaction.h"
#include "sigchain/account_chain.h"
#include "sigchain/user_state.h"

namespace orvane {
namespace {

// The first byte of each row. After a change of one of these numbers, rows written under the
// former one count as unusable but stay until overwritten: with 0x12 here, a user row that begins
// with 0x11 is neither parsed nor deleted.
constexpr uint8_t kUserVersion = 0x12;
constexpr uint8_t kAccountVersion = 0x02;
constexpr uint8_t kTailVersion = 0x01;

// One row. Its value passes through wiped buffers, since a user's holds seeds.
struct Record {
  // Borrowed, so a `Record` must not outlive the storage whose table it names.
  const localstorage::SQLiteKVStore& table;
  std::string key;
  uint8_t version;
};

// `FetchAccount` needs to tell a missing row from an unusable one; the other fetches only ask
// whether it is `kUsable`.
enum class Found { kNothing, kUnusable, kUsable };

void store(const ContextPtr& ctx, const Record& record, std::string payload) {
  // `payload` is taken by value so that there is a copy here to wipe, which also happens if `Set`
  // throws.
  const ScopedWipe wipe_payload(payload);
  Bytes value = Concat({ByteView(&record.version, 1), payload});
  const ScopedWipe wipe_value(value);
  record.table.Set(ctx, record.key, value);
}

void erase(const ContextPtr& ctx, const LabelingLogger& log, std::string_view caller,
           const Record& record) {
  // A failed delete is only logged, so that `fetch` can still report the corrupted row as
  // unusable.
  try {
    record.table.Delete(ctx, record.key);
  } catch (...) {
    OV_LOG_AS(log, caller, ctx, kError, "failed to erase value: ",
              ExceptionToErrorDesc(caller, std::current_exception()).printf());
  }
}

// `Out` is a `Message`, or is made from one. `subject` names the record in the log.
template <typename Message, typename Out>
Found fetch(const ContextPtr& ctx, const LabelingLogger& log, std::string_view caller,
            const Record& record, std::string_view subject, Out* out) {
  Bytes value;
  const ScopedWipe wipe(value);
  // Outside the `try`, so that a failing read reaches the caller and is not taken for corruption,
  // which would delete the row.
  if (!record.table.Get(ctx, record.key, &value)) return Found::kNothing;
  // The test for empty comes first, since `front` on an empty value is undefined.
  if (value.empty() || value.front() != record.version) return Found::kUnusable;
  // The message is parsed and converted in full before the assignment, so a throw from either step
  // leaves `*out` as it was.
  try {
    *out = Out(ParseProtoOrThrow<Message>(ByteView(value).subspan(1)));
    return Found::kUsable;
  } catch (...) {
    OV_LOG_AS(log, caller, ctx, kError, "corrupted value in ", subject,
              ", got error: ", ExceptionToErrorDesc(caller, std::current_exception()).printf());
    erase(ctx, log, caller, record);
    return Found::kUnusable;
  }
}

std::string userKey(const UserID& uid) { return "us_" + uid.str(); }

std::string tailKey(ChainType type, const std::string& iden) {
  // The hyphen before the number is a separator, not a sign: `ChainType::USER`, which is 1, with
  // "u1" gives "tail_-1-u1".
  return StrCat("tail_-", gsl::narrow<int>(static_cast<int64_t>(type)), "-", iden);
}

}  // namespace

SigchainStorage::SigchainStorage(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "SigchainStorage"),
      permanent_(gctx),
      cache_(gctx) {}

void SigchainStorage::StoreUser(const ContextPtr& ctx, const UserID& uid,
                                const user_sigchain::State& state) const {
  store(ctx, {cache_, userKey(uid), kUserVersion}, state.Serialize());
}

bool SigchainStorage::FetchUser(const ContextPtr& ctx, const UserID& uid,
                                user_sigchain::State* state) const {
  return fetch<client::UserChainState>(ctx, *this, __func__, {cache_, userKey(uid), kUserVersion},
                                       "user cache for ID: " + uid.str(), state) == Found::kUsable;
}

std::string SigchainStorage::AccountStorageKey(const std::string& account_id) {
  return "acc_" + account_id;
}

std::string SigchainStorage::AccountStorageKeyOld(const std::string& account_id, bool adn,
                                                  bool idp) {
  // For "a1" with `adn` false and `idp` true this gives "acc_a1/-I".
  return StrCat(AccountStorageKey(account_id), '/', adn ? 'A' : '-', idp ? 'I' : '-');
}

void SigchainStorage::StoreAccount(const ContextPtr& ctx, const std::string& account_id,
                                   const account_sigchain::State& state) const {
  if (account_id.empty()) {
    OV_THROW(kGeneric, kEmptyChainIden, "trying to store account state without iden");
  }
  store(ctx, {cache_, AccountStorageKey(account_id), kAccountVersion}, state.Serialize());
}

bool SigchainStorage::FetchAccount(const ContextPtr& ctx, const std::string& account_id,
                                   account_sigchain::State* state) const {
  const Record record{cache_, AccountStorageKey(account_id), kAccountVersion};
  const Found found = fetch<client::AccountChainState>(
      ctx, *this, __func__, record, "account cache for account: " + record.key, state);
  // Only a missing row leads to the cleanup. A corrupted one is erased by `fetch` and reported as
  // unusable, so the old entries go at the next fetch, unless a new state is stored first.
  if (found == Found::kNothing) findAndDeleteOldAccountEntries(ctx, account_id);
  return found == Found::kUsable;
}

void SigchainStorage::findAndDeleteOldAccountEntries(const ContextPtr& ctx,
                                                     const std::string& account_id) const {
  // Covers the four flag combinations, and deletes the entries without reading them.
  for (const bool adn : {false, true}) {
    for (const bool idp : {true, false}) {
      cache_.Delete(ctx, AccountStorageKeyOld(account_id, adn, idp));
    }
  }
}

void SigchainStorage::StoreTail(const ContextPtr& ctx, ChainType type, const std::string& iden,
                                const v1::LinkHash& tail) const {
  // With an empty `iden`, all chains of one type would share a single row.
  if (iden.empty()) OV_THROW(kGeneric, kEmptyChainIden, "trying to StoreTail with empty iden");
  store(ctx, {permanent_, tailKey(type, iden), kTailVersion}, protoSerializeToString(tail));
}

bool SigchainStorage::FetchTail(const ContextPtr& ctx, ChainType type, const std::string& iden,
                                v1::LinkHash* tail) const {
  if (iden.empty()) OV_THROW(kGeneric, kEmptyChainIden, "trying to FetchTail with empty iden");
  return fetch<v1::LinkHash>(ctx, *this, __func__, {permanent_, tailKey(type, iden), kTailVersion},
                             StrCat("tail cache for chain: ", type, ", iden: ", iden),
                             tail) == Found::kUsable;
}

std::optional<v1::LinkHash> SigchainStorage::ReplaceTail(
    const ContextPtr& ctx, ChainType type, const std::string& iden, const v1::LinkHash& tail,
    const std::function<bool(const v1::LinkHash&)>& may_replace) const {
  // Takes SQLite's write lock before the read, so no other process can record a tail between the
  // check and the store.
  db::Transaction transaction(*GetDBConn(), db::Transaction::Begin::kImmediate);
  // `may_replace` is asked only about a usable stored tail; where there is none, `tail` is stored
  // without asking. It runs while the write lock is held.
  if (v1::LinkHash stored; FetchTail(ctx, type, iden, &stored) && !may_replace(stored)) {
    OV_LOG_INFO(ctx, "a tail recorded by another process is not on the chain, and is kept: ", type);
    return stored;
  }
  StoreTail(ctx, type, iden, tail);
  transaction.Commit();
  return std::nullopt;
}

}  // namespace orvane
