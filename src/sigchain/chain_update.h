// Applying a batch of fetched links to a chain state, for every kind of chain.

#pragma once

#include <functional>

#include "sigchain/chain_state.h"
#include "sigchain/outer_link.h"

namespace orvane {
class IClock;
}

namespace orvane::sigchain_utils {

// Verifies one link and folds it into the state, or throws.
using ApplyLink = std::function<void(const v1::LinkGeneric&)>;

// Hands `apply` the links beyond the tail of `state`, in order; the others are skipped unread.
// Then stamps the state as up to date. If a link is refused, those before it stay applied.
//
// Returns whether the state grew. What the server claims does not count as progress, so a server
// that repeats itself cannot keep a loader asking for more.
bool VerifyAndApplyChainUpdateGeneric(const IClock& clock, const ApplyLink& apply,
                                      IChainState& state, const FetchedLinks& links);

// Whether an update of a chain that ends at `seqno` would skip each of `links` unread, and so
// change nothing but the time of the check. A first link that does not say where it stands is the
// update's to refuse.
bool StepsOverAll(const FetchedLinks& links, uint64_t seqno);

// The hash under which a chain of the server's own links records `link`: without signatures,
// which the server may add to any of them at will.
v1::LinkHash get_unsigned_link_hash(const IChainState& state, const v1::LinkGeneric& link);

// The same for the chains that the server may start again: a batch that begins with a root that
// `state` has not seen empties the state first, or makes it what `start_again` gives for the state
// held. The root is hashed as the chain records it, or its own root, sent again with a signature
// added, would start it again.
template <typename State>
bool StartsAgain(const State& state, const FetchedLinks& links) {
  return !links.empty() && state.GetSeqno() != 0 &&
         claimed_type(links[0].outer()) == state.GetRootLinkType() &&
         !state.HasSeenLink(get_unsigned_link_hash(State(), links[0]));
}

template <typename State>
bool VerifyAndApplyRestartableChainUpdate(const IClock& clock,
                                          void (*append)(State&, const v1::LinkGeneric&),
                                          State& state, const FetchedLinks& links,
                                          State (*start_again)(const State& held) = nullptr) {
  if (StartsAgain(state, links)) state = start_again ? start_again(state) : State();
  return VerifyAndApplyChainUpdateGeneric(
      clock, [&](const v1::LinkGeneric& link) { append(state, link); }, state, links);
}

// The same for a chain that the server may start again, where a root that `state` has not seen
// starts it again rather than being skipped.
template <typename State>
bool BringsNothingNew(const State& state, const FetchedLinks& links) {
  return !StartsAgain(state, links) && StepsOverAll(links, state.GetSeqno());
}

// Steps over a link of a type that this chain does not know, if its header allows that; otherwise
// throws UnsupportedSigchainError. The header must still continue the chain.
void append_unsupported_link(IChainState& state, const v1::OuterLink& fetched,
                             const v1::LinkSignatures& signatures);

}  // namespace orvane::sigchain_utils
