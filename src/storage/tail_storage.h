#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include <google/protobuf/map.h>

#include "core/chain_types.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "proto/orvaned/v1/common.pb.h"
#include "sigchain/refusal.h"
#include "storage/sigchain_storage.h"

namespace orvane {

namespace sigchain_utils {
class IChainState;
}

// A chain refused for lacking a tail that was recorded before, or for forking from one recorded
// since. Only the key server's answer is refused: what was verified before it still stands.
class TailRefused : public sigchain_utils::ForkRefused {
 public:
  TailRefused(std::string message, ChainType type, std::string iden, orvaned::v1::LinkHash tail)
      : ForkRefused(ErrorCode::kGeneric, std::move(message), ExtCode::kUserLoader),
        type_(type),
        iden_(std::move(iden)),
        tail_(std::move(tail)) {}

  // The chain refused, under the name that its tails are stored by, and the tail recorded for it
  // that it lacked.
  ChainType Type() const { return type_; }
  const std::string& Iden() const { return iden_; }
  const orvaned::v1::LinkHash& Tail() const { return tail_; }

 private:
  ChainType type_;
  std::string iden_;
  orvaned::v1::LinkHash tail_;
};

// The defence against a key server that rolls a chain back or forks it: the last link of every
// chain that was accepted is remembered for good, and the chain must contain it from then on.
//
// Loads overlap, and one may well have fetched a chain before another records a longer one. So a
// load takes a token before it fetches, and is held to the tails recorded before that. A tail
// recorded since, by another load or by an earlier check under the same token, does not make the
// load fail for being older; but its chain and the chain that recorded that tail must be one, the
// shorter a beginning of the longer. Otherwise a server could answer the older request with a
// fork and have it replace, or stand beside, what the newer load verified. A tail that another
// process on the same database recorded is read at the next check, and every chain checked from
// then on must contain it.
//
// A tail that passed its check but could not be written (another process holding the database, a
// disk full for a moment) is not forgotten: for as long as this object lives, every chain checked
// must contain it, as if it were stored, and each check of its chain tries the write again. It is
// dropped once written, or once a tail of its chain that lies on or past it is. Until then it is
// known to this process alone: another on the same database, or this one after a restart, knows
// only what was stored.
//
// Thread-safe. It must outlive its tokens.
class TailStorage {
 public:
  class Token {
   public:
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { owner_.tokenReleased(number_); }

    std::string printf() const;

   private:
    friend class TailStorage;
    Token(TailStorage& owner, uint64_t number) : owner_(owner), number_(number) {}

    TailStorage& owner_;
    const uint64_t number_;
  };

  explicit TailStorage(GlobalContext* gctx) : sigchain_storage_(gctx) {}

  // The name that the tails of `state`'s chain are stored by: its identity, with an address in
  // its normal form. Empty for a chain without an identity.
  static std::string StoredIden(const sigchain_utils::IChainState& state);

  // Never null.
  std::unique_ptr<Token> AcquireToken();

  // Throws ClientException if `state` lacks the tail that `token` is held to, or if it is not one
  // chain with the one that recorded the newest tail since the token, or if it lacks a tail that
  // another process recorded while it was checked, or if it lacks a tail that passed a check here
  // but is not written yet; db::Error if a tail cannot be read or written (a tail that passed its
  // check stays owed then). Otherwise records the state's own tail, unless a later one is known. A
  // chain without an identity passes unrecorded, and an empty one is held only to what came before
  // the token.
  void CheckAndStoreTail(const ContextPtr& ctx, const Token& token,
                         const sigchain_utils::IChainState& state);
  // The same check, recording nothing: for a chain whose last links still await a check of their
  // own, which a rollback or fork of the chain must not wait on.
  void CheckTail(const ContextPtr& ctx, const Token& token,
                 const sigchain_utils::IChainState& state);
  // The check of CheckTail for a chain that verified whole, whose tail the load records later on.
  // Where the stored tail cannot even be read (db::Error), the chain's tail is kept as one whose
  // write failed, unless it lacks a tail known here already: the load fails, but what it verified
  // binds every later check all the same. So does CheckAndStoreTail.
  void CheckVerifiedTail(const ContextPtr& ctx, const Token& token,
                         const sigchain_utils::IChainState& state);

  // For `state`, a chain as far as the links before one that failed to verify: the check of
  // CheckTail, which also throws TailRefused where a chain that a load in this process recorded
  // since the entry was made reaches further on than `state`, and so holds a verified link where
  // the one that failed was. Records nothing.
  void CheckShortOfFailedLink(const ContextPtr& ctx, const Token& token,
                              const sigchain_utils::IChainState& state);

  // A beginning of a chain: its links up to `seqno`, the last of which is `tail`. `later` holds the
  // hashes of the chain's links after it.
  struct Prefix {
    uint64_t seqno = 0;
    orvaned::v1::LinkHash tail;
    std::unordered_set<std::string> later;
  };
  // The check of CheckTail for the whole of `state`'s chain, recording the tail of `prefix` of it
  // alone: for a chain whose links after the prefix await a check of their own. Records nothing
  // where a tail further on is known already.
  void CheckAndStorePrefix(const ContextPtr& ctx, const Token& token,
                           const sigchain_utils::IChainState& state, const Prefix& prefix);

  // The tail that passed a check of the chain `iden` of `type` but is not written yet, if any. The
  // stored tail may lack it: what was read back from the database is behind it.
  std::optional<orvaned::v1::LinkHash> Unwritten(ChainType type, const std::string& iden) const;

 private:
  struct Entry;
  struct LockedEntry;
  struct Checked;
  // A checked tail whose write failed, with the links of its chain up to it.
  struct Owed {
    orvaned::v1::LinkHash tail;
    google::protobuf::Map<std::string, uint64_t> links;
  };
  using ChainKey = std::pair<std::string, ChainType>;

  // What a check makes of the chain, beside holding it to the tails known.
  enum class Use { kRecord, kCheckVerified, kCheckOnly, kShortOfFailedLink };
  void check(const ContextPtr& ctx, const Token& token, const Checked& checked, Use use);
  LockedEntry getTails(const ContextPtr& ctx, ChainType type, const std::string& iden);
  void tokenReleased(uint64_t number);
  // Under `mutex_`: writes the chain's unwritten tail, if it has one, unless the database is still
  // unavailable or holds a tail that is not on that tail's chain. Either way it stays owed.
  void writeOwed(const ContextPtr& ctx, ChainType type, const std::string& iden);
  std::optional<Owed> owed(const ChainKey& key) const;
  // Drops the chain's unwritten tail if it is still `tail`: a check beside this one may have owed a
  // later one since.
  void settleOwed(const ChainKey& key, const orvaned::v1::LinkHash& tail);
  // Under the entry's lock, once the write of `recorded`'s tail, which passed its check, failed.
  void oweTail(ChainType type, const std::string& iden, const Checked& recorded);
  // Once the stored tail could not be read for a check of `verified`: owes its tail unless the
  // chain lacks a tail that this process knows of it, read, recorded or owed. That one then still
  // binds, and a fork of it is owed nothing.
  void oweUnread(ChainType type, const std::string& iden, const Checked& verified);

  const SigchainStorage sigchain_storage_;

  // Taken before an entry's mutex, and never requested while one is held.
  std::mutex mutex_;
  // The numbers of the tokens not yet released.
  std::set<uint64_t> outstanding_tokens_;
  // Tokens and recorded tails are numbered from this one counter, which puts them in order.
  uint64_t last_number_ = 0;
  // Kept only while a token older than the entry's newest tail is outstanding: without one, an
  // entry holds nothing that the database does not.
  std::map<ChainKey, std::shared_ptr<Entry>> entries_;

  // Taken last, and never held while anything else is requested.
  mutable std::mutex owed_mutex_;
  // At most one per chain: a later one that passed its check contains the earlier.
  std::map<ChainKey, Owed> owed_;
};

}  // namespace orvane
