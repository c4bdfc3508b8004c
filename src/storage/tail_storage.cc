#include "storage/tail_storage.h"

#include <iterator>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/str_cat.h"
#include "core/text.h"
#include "sigchain/chain_state.h"

namespace orvane {
namespace {

// The server chooses how an address is spelt, and every spelling verifies: were they told apart, a
// new one would pass for a chain never seen before.
std::string storedIden(const sigchain_utils::IChainState& state) {
  if (state.GetChainType() != ChainType::EMAIL) return state.GetChainIden();
  return NormalString(state.GetChainIden()).ToString();
}

}  // namespace

// The tails of one chain.
struct TailStorage::Entry {
  // By when they were recorded. Number 0 is the one that the database held.
  using Tails = std::map<uint64_t, v1::LinkHash>;

  std::mutex mutex;
  Tails tails;
  // Of the tails recorded since the entry was made.
  uint64_t max_seqno = 0;
};

struct TailStorage::LockedEntry {
  // The last tail that was recorded before the token was issued, or null.
  const Entry::Tails::value_type* GetTail(const Token& token) const {
    const auto later = entry->tails.lower_bound(token.number_);
    return later == entry->tails.begin() ? nullptr : &*std::prev(later);
  }

  // Returns false, and records nothing, unless the chain is longer than all before it.
  bool saveTail(uint64_t seqno, const v1::LinkHash& tail) const {
    if (seqno <= entry->max_seqno) return false;
    entry->tails[number] = tail;
    entry->max_seqno = seqno;
    return true;
  }

  std::shared_ptr<Entry> entry;
  std::unique_lock<std::mutex> lock;
  uint64_t number;
};

std::string TailStorage::Token::printf() const { return StrCat("Token(", number_, ")"); }

std::unique_ptr<TailStorage::Token> TailStorage::AcquireToken() {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<Token> token(new Token(*this, ++last_number_));
  ++outstanding_tokens_;
  return token;
}

void TailStorage::tokenReleased() {
  const std::lock_guard lock(mutex_);
  if (--outstanding_tokens_ != 0) return;
  entries_.clear();
  last_number_ = 0;
}

TailStorage::LockedEntry TailStorage::getTails(const ContextPtr& ctx, ChainType type,
                                               const std::string& iden) {
  const std::lock_guard lock(mutex_);
  auto found = entries_.find({iden, type});
  if (found == entries_.end()) {
    // Inserted only after the read: left behind by one that failed, an entry would let anything
    // pass.
    auto entry = std::make_shared<Entry>();
    v1::LinkHash stored;
    if (sigchain_storage_.FetchTail(ctx, type, iden, &stored)) entry->tails[0] = std::move(stored);
    found = entries_.emplace(std::pair(iden, type), std::move(entry)).first;
  }
  return {found->second, std::unique_lock(found->second->mutex), ++last_number_};
}

void TailStorage::CheckAndStoreTail(const ContextPtr& ctx, const Token& token,
                                    const sigchain_utils::IChainState& state) {
  const std::string iden = storedIden(state);
  if (iden.empty()) return;
  const ChainType type = state.GetChainType();
  const LockedEntry locked = getTails(ctx, type, iden);

  if (const auto* known = locked.GetTail(token); known && !state.HasSeenLink(known->second)) {
    OV_THROW(kGeneric, kUserLoader, "Stored tail: ", hexEncode(known->second.hash()),
             " not found on current chain: ", type, " (tail seq: ", known->first,
             ", token: ", token.printf(), ")");
  }

  const v1::LinkHash& tail = state.GetTailHash();
  if (!tail.hash().empty() && locked.saveTail(state.GetSeqno(), tail)) {
    sigchain_storage_.StoreTail(ctx, type, iden, tail);
  }
}

}  // namespace orvane
