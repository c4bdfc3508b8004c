/*
 * Runs a batch of fetched links against the state of any kind of chain, and takes in links of
 * types that have no handler. Links that the state has already passed are skipped by seqno, and
 * the others go in order to the caller's `apply`.
 */
#include "sigchain/chain_update.h"

#include "core/clock.h"
#include "core/exceptions.h"

namespace orvane::sigchain_utils {

bool VerifyAndApplyChainUpdateGeneric(const IClock& clock, const ApplyLink& apply,
                                      IChainState& state, const FetchedLinks& links) {
  const uint64_t before = state.GetSeqno();

  // Only the first link has to say where it stands.
  uint64_t position = links.empty() ? 0 : links[0].outer().seqno().seqno();
  if (!links.empty() && position == 0) {
    OV_THROW(kGeneric, kInvalidChainValue, "Invalid seqno for first link in ", state.GetChainType(),
             " chain: ", position);
  }
  for (const v1::LinkGeneric& link : links) {
    const uint64_t stated = link.outer().seqno().seqno();
    // With the state at 5 and a batch whose first link says 4 and the rest nothing, 4 and 5 are
    // skipped unchecked and 6 is applied.
    if ((stated != 0 ? stated : position) > state.GetSeqno()) apply(link);
    ++position;
  }

  // Set even if no link was new, but not if one threw.
  state.SetCachedAt(ToUnixNanos(clock.UTCnow()));
  state.FinishUpdate();
  return state.GetSeqno() > before;
}

// Counts positions as VerifyAndApplyChainUpdateGeneric does, so true means that a state at `seqno`
// would apply none of the links.
bool StepsOverAll(const FetchedLinks& links, uint64_t seqno) {
  if (links.empty()) return true;
  uint64_t position = links[0].outer().seqno().seqno();
  if (position == 0) return false;
  for (const v1::LinkGeneric& link : links) {
    const uint64_t stated = link.outer().seqno().seqno();
    if ((stated != 0 ? stated : position) > seqno) return false;
    ++position;
  }
  return true;
}

v1::LinkHash get_unsigned_link_hash(const IChainState& state, const v1::LinkGeneric& link) {
  v1::LinkGeneric unsigned_link = link;
  unsigned_link.clear_link_signatures();
  return get_link_hash(state, unsigned_link);
}

void append_unsupported_link(IChainState& state, const v1::OuterLink& fetched,
                             const v1::LinkSignatures& signatures) {
  if (!fetched.ignore_if_unsupported()) {
    throw UnsupportedSigchainError(fetched.type().value(), state.GetChainType());
  }
  const v1::OuterLink outer =
      fill_omitted_fields(state, fetched, std::nullopt, /*fill_seqno=*/false);
  check_outer_link(outer, std::nullopt, std::nullopt, state.GetChainType(), state.GetTailHash(),
                   state.GetSeqno() + 1, state.GetRootLinkType());
  record_appended_link(state, outer, &signatures);
}

}  // namespace orvane::sigchain_utils
