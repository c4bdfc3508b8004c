#include "storage/tail_storage.h"

#include <algorithm>
#include <iterator>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/str_cat.h"
#include "core/text.h"
#include "db/error.h"
#include "sigchain/chain_state.h"

namespace orvane {
// The tails of one chain.
struct TailStorage::Entry {
  // By when they were recorded. Number 0 is the one that the database held.
  using Tails = std::map<uint64_t, v1::LinkHash>;

  std::mutex mutex;
  Tails tails;
  // Of the tails recorded since the entry was made.
  uint64_t max_seqno = 0;
  // Every link of the chain that recorded the newest tail, so that a shorter chain can be told
  // apart from a fork. Empty until a load records one.
  google::protobuf::Map<std::string, uint64_t> newest_links;
};

// A chain as a check sees it: the whole of it, or a beginning of it.
struct TailStorage::Checked {
  uint64_t Seqno() const { return prefix ? prefix->seqno : state.GetSeqno(); }
  const v1::LinkHash& Tail() const { return prefix ? prefix->tail : state.GetTailHash(); }
  bool HasSeenLink(const v1::LinkHash& hash) const {
    return state.HasSeenLink(hash) && !(prefix && prefix->later.contains(hash.hash()));
  }
  google::protobuf::Map<std::string, uint64_t> SeenLinks() const {
    google::protobuf::Map<std::string, uint64_t> links = state.GetSeenLinks();
    if (prefix) {
      for (const std::string& later : prefix->later) links.erase(later);
    }
    return links;
  }

  const sigchain_utils::IChainState& state;
  const Prefix* prefix = nullptr;  // Null for the whole chain.
};

struct TailStorage::LockedEntry {
  using Tail = Entry::Tails::value_type;

  // The last tail that was recorded before the token was issued, or null.
  const Tail* GetTail(const Token& token) const {
    const auto later = entry->tails.lower_bound(token.number_);
    return later == entry->tails.begin() ? nullptr : &*std::prev(later);
  }

  // The newest tail, if it was recorded after the token was issued; otherwise null.
  const Tail* GetNewerTail(const Token& token) const {
    if (entry->tails.empty() || entry->tails.rbegin()->first < token.number_) return nullptr;
    return &*entry->tails.rbegin();
  }

  // Whether `state` and the chain that recorded the newest tail are one chain. Every chain recorded
  // in the entry contains those recorded before it, so this makes `state` one with all of them.
  bool AgreesWithNewest(const Checked& state) const {
    if (state.Seqno() >= entry->max_seqno) {
      return state.HasSeenLink(entry->tails.rbegin()->second);
    }
    return entry->newest_links.contains(state.Tail().hash());
  }

  bool IsNewest(uint64_t seqno) const { return seqno > entry->max_seqno; }

  // Whether the chain that recorded the newest tail goes further on than `seqno`.
  bool ReachesPast(uint64_t seqno) const {
    return !entry->tails.empty() && entry->max_seqno > seqno;
  }

  // Whether the newest tail known, recorded or read, is `tail` already. Recording it again would
  // hold every later check to what the earlier record holds it to: the same link, at the same
  // place.
  bool Holds(const v1::LinkHash& tail) const {
    return !entry->tails.empty() && entry->tails.rbegin()->second.hash() == tail.hash();
  }

  // Whether the entry holds `tail`, recorded or read.
  bool Knows(const v1::LinkHash& tail) const {
    return std::ranges::any_of(
        entry->tails, [&](const Tail& known) { return known.second.hash() == tail.hash(); });
  }

  // A tail that another process on the same database recorded since the entry was made, as this
  // check begins. Of its chain nothing is known but the tail, so every chain checked from now on
  // must contain it, whenever its load began.
  void RecordForeign(const v1::LinkHash& tail, uint64_t at) const {
    entry->tails[at] = tail;
    entry->max_seqno = 0;
    entry->newest_links.clear();
  }

  // Once the database holds it: an entry never knows more than the database, bar the links.
  void Record(const Checked& state) const {
    entry->tails[number] = state.Tail();
    entry->max_seqno = state.Seqno();
    entry->newest_links = state.SeenLinks();
  }

  std::shared_ptr<Entry> entry;
  std::unique_lock<std::mutex> lock;
  uint64_t number;
  // The chain's tail that passed a check but is not written yet, as the entry was locked: only a
  // check under the entry's lock owes another.
  std::optional<Owed> owed;
};

// The server chooses how an address is spelt, and every spelling verifies: were they told apart, a
// new one would pass for a chain never seen before.
std::string TailStorage::StoredIden(const sigchain_utils::IChainState& state) {
  if (state.GetChainType() != ChainType::EMAIL) return state.GetChainIden();
  return NormalString(state.GetChainIden()).ToString();
}

std::string TailStorage::Token::printf() const { return StrCat("Token(", number_, ")"); }

std::unique_ptr<TailStorage::Token> TailStorage::AcquireToken() {
  const std::lock_guard lock(mutex_);
  std::unique_ptr<Token> token(new Token(*this, ++last_number_));
  outstanding_tokens_.insert(last_number_);
  return token;
}

void TailStorage::tokenReleased(uint64_t number) {
  const std::lock_guard lock(mutex_);
  outstanding_tokens_.erase(number);
  if (outstanding_tokens_.empty()) {
    entries_.clear();
    last_number_ = 0;
    return;
  }
  // Nobody holds an entry that only the map refers to, nor can take it without `mutex_`.
  const uint64_t oldest = *outstanding_tokens_.begin();
  std::erase_if(entries_, [oldest](const auto& item) {
    const std::shared_ptr<Entry>& entry = item.second;
    if (entry.use_count() != 1) return false;
    const std::lock_guard entry_lock(entry->mutex);
    return entry->tails.empty() || entry->tails.rbegin()->first < oldest;
  });
}

std::optional<TailStorage::Owed> TailStorage::owed(const ChainKey& key) const {
  const std::lock_guard lock(owed_mutex_);
  const auto found = owed_.find(key);
  if (found == owed_.end()) return std::nullopt;
  return found->second;
}

void TailStorage::settleOwed(const ChainKey& key, const v1::LinkHash& tail) {
  const std::lock_guard lock(owed_mutex_);
  const auto found = owed_.find(key);
  if (found != owed_.end() && found->second.tail.hash() == tail.hash()) owed_.erase(found);
}

std::optional<v1::LinkHash> TailStorage::Unwritten(ChainType type, const std::string& iden) const {
  std::optional<Owed> found = owed({iden, type});
  if (!found) return std::nullopt;
  return std::move(found->tail);
}

void TailStorage::writeOwed(const ContextPtr& ctx, ChainType type, const std::string& iden) {
  const std::optional<Owed> unwritten = owed({iden, type});
  if (!unwritten) return;
  // Only a tail on the owed one's chain, before it, is replaced: one that another process recorded
  // meanwhile may lie further on, or be a fork, and stays beside it.
  const auto on_chain = [&](const v1::LinkHash& stored) {
    return stored.hash() == unwritten->tail.hash() || unwritten->links.contains(stored.hash());
  };
  try {
    if (sigchain_storage_.ReplaceTail(ctx, type, iden, unwritten->tail, on_chain)) return;
  } catch (const db::Error& error) {
    OV_LOG_AS(sigchain_storage_, "TailStorage", ctx, kInfo, "a checked tail of chain ", type,
              " is still not written: ", error.what());
    return;
  }
  settleOwed({iden, type}, unwritten->tail);
}

TailStorage::LockedEntry TailStorage::getTails(const ContextPtr& ctx, ChainType type,
                                               const std::string& iden) {
  const std::lock_guard lock(mutex_);
  // Before the read, so that the read finds it where the write succeeds.
  writeOwed(ctx, type, iden);
  // Read for every check, not only for a new entry: another process on the same database may have
  // recorded a tail since the entry was made, and a load that began after that is held to it.
  v1::LinkHash stored;
  const bool has_stored = sigchain_storage_.FetchTail(ctx, type, iden, &stored);
  auto found = entries_.find({iden, type});
  if (found == entries_.end()) {
    // Inserted only after the read: left behind by one that failed, an entry would let anything
    // pass.
    auto entry = std::make_shared<Entry>();
    if (has_stored) entry->tails[0] = std::move(stored);
    found = entries_.emplace(std::pair(iden, type), std::move(entry)).first;
    return {found->second, std::unique_lock(found->second->mutex), ++last_number_,
            owed({iden, type})};
  }
  LockedEntry locked{found->second, std::unique_lock(found->second->mutex), 0};
  if (has_stored && !locked.Knows(stored)) locked.RecordForeign(stored, ++last_number_);
  locked.number = ++last_number_;
  locked.owed = owed({iden, type});
  return locked;
}

void TailStorage::CheckAndStoreTail(const ContextPtr& ctx, const Token& token,
                                    const sigchain_utils::IChainState& state) {
  check(ctx, token, {.state = state}, Use::kRecord);
}

void TailStorage::CheckTail(const ContextPtr& ctx, const Token& token,
                            const sigchain_utils::IChainState& state) {
  check(ctx, token, {.state = state}, Use::kCheckOnly);
}

void TailStorage::CheckVerifiedTail(const ContextPtr& ctx, const Token& token,
                                    const sigchain_utils::IChainState& state) {
  check(ctx, token, {.state = state}, Use::kCheckVerified);
}

void TailStorage::CheckShortOfFailedLink(const ContextPtr& ctx, const Token& token,
                                         const sigchain_utils::IChainState& state) {
  check(ctx, token, {.state = state}, Use::kShortOfFailedLink);
}

void TailStorage::CheckAndStorePrefix(const ContextPtr& ctx, const Token& token,
                                      const sigchain_utils::IChainState& state,
                                      const Prefix& prefix) {
  check(ctx, token, {.state = state, .prefix = &prefix}, Use::kRecord);
}

void TailStorage::check(const ContextPtr& ctx, const Token& token, const Checked& recorded,
                        Use use) {
  // Every tail is held to the whole chain; only a beginning of it may be what is recorded.
  const Checked whole{.state = recorded.state};
  const std::string iden = StoredIden(whole.state);
  if (iden.empty()) return;
  const ChainType type = whole.state.GetChainType();
  const LockedEntry locked = [&] {
    try {
      return getTails(ctx, type, iden);
    } catch (const db::Error&) {
      // Not even the stored tail could be read (another process holds the database for a write).
      // The chain verified all the same: forgotten, its tail would let a server that withholds
      // those links again undo them, the load failing meanwhile.
      if (use == Use::kRecord || use == Use::kCheckVerified) oweUnread(type, iden, recorded);
      throw;
    }
  }();

  const auto refuse = [&](const LockedEntry::Tail& known) {
    throw TailRefused(StrCat("CheckAndStoreTail: Stored tail: ", hexEncode(known.second.hash()),
                             " not found on current chain: ", type, " (tail seq: ", known.first,
                             ", token: ", token.printf(), ")"),
                      type, iden, known.second);
  };
  const auto* known = locked.GetTail(token);
  if (known && !whole.HasSeenLink(known->second)) refuse(*known);
  // As a stored tail would be, whenever the load began: of its chain only the links up to it are
  // kept, and once the entry is gone nothing orders it against a token.
  if (locked.owed && !whole.HasSeenLink(locked.owed->tail)) {
    refuse({locked.number, locked.owed->tail});
  }
  const auto* newer = locked.GetNewerTail(token);
  // The link after `whole` failed. A chain recorded here that goes further on, whenever its load
  // began, holds a verified link there: the failed one is another, on a fork. (A chain recorded
  // that `whole` is not on is refused below, as for any check.)
  if (use == Use::kShortOfFailedLink && locked.ReachesPast(whole.Seqno())) {
    refuse(*locked.entry->tails.rbegin());
  }
  // An empty chain is published nowhere; and for a user who had none when the token was taken, it
  // is the honest answer.
  if (whole.Seqno() == 0) return;
  if (newer && !locked.AgreesWithNewest(whole)) refuse(*newer);
  if (use != Use::kRecord || recorded.Seqno() == 0) return;
  // A beginning of the chain that lacks a tail known already, one that lies further on, has
  // nothing to add to it.
  if (recorded.prefix && ((known && !recorded.HasSeenLink(known->second)) ||
                          (newer && !locked.AgreesWithNewest(recorded)) ||
                          (locked.owed && !recorded.HasSeenLink(locked.owed->tail)))) {
    return;
  }

  // A chain that has not moved since its tail was recorded is neither written again nor copied.
  // Nor does it replace a tail that another process on the same database recorded meanwhile: one
  // that it lacks is refused as one read at the start of the check would have been. Of that tail's
  // chain nothing is known here, and a chain that lacks it may be a fork or a rollback of it.
  const v1::LinkHash& tail = recorded.Tail();
  if (!tail.hash().empty() && locked.IsNewest(recorded.Seqno()) && !locked.Holds(tail)) {
    const auto on_chain = [&](const v1::LinkHash& stored) {
      return stored.hash() == tail.hash() || recorded.HasSeenLink(stored);
    };
    std::optional<v1::LinkHash> foreign;
    try {
      foreign = sigchain_storage_.ReplaceTail(ctx, type, iden, tail, on_chain);
    } catch (const db::Error&) {
      // The check has passed: what it verified binds every later check all the same.
      oweTail(type, iden, recorded);
      throw;
    }
    if (foreign) {
      // One further on along the whole chain already holds the beginning.
      if (recorded.prefix && whole.HasSeenLink(*foreign)) return;
      refuse({locked.number, std::move(*foreign)});
    }
    locked.Record(recorded);
  }
  // The database holds this tail, written now or before (by this process or another, which only
  // ever replaces it with one further on), and it lies on or past the unwritten one.
  if (locked.owed && locked.Holds(tail) && recorded.HasSeenLink(locked.owed->tail)) {
    settleOwed({iden, type}, locked.owed->tail);
  }
}

void TailStorage::oweTail(ChainType type, const std::string& iden, const Checked& recorded) {
  const std::lock_guard lock(owed_mutex_);
  // Any tail owed before is on this chain: the check held the chain to it.
  owed_.insert_or_assign({iden, type},
                         Owed{.tail = recorded.Tail(), .links = recorded.SeenLinks()});
}

void TailStorage::oweUnread(ChainType type, const std::string& iden, const Checked& verified) {
  if (verified.Seqno() == 0 || verified.Tail().hash().empty()) return;
  const ChainKey key{iden, type};
  const std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    const std::lock_guard entry_lock(found->second->mutex);
    for (const auto& [number, tail] : found->second->tails) {
      if (!verified.HasSeenLink(tail)) return;
    }
  }
  const std::lock_guard owed_lock(owed_mutex_);
  if (const auto found = owed_.find(key);
      found != owed_.end() && !verified.HasSeenLink(found->second.tail)) {
    return;
  }
  owed_.insert_or_assign(key, Owed{.tail = verified.Tail(), .links = verified.SeenLinks()});
}

}  // namespace orvane
