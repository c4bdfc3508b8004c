// The outer link: the header that places a link in its chain and that signatures cover.
//
//   body      = hash(inner link)
//   signature = sign(label of role and link type, hash(outer link))
//   link hash = hash(outer link, hash(signatures)); the next link names it as `prev`

#pragma once

#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "sigchain/chain_state.h"

namespace orvane::sigchain_utils {

// Writes the header of a new link. `prev` is null for seqno 1, and only then.
void fill_outer_link(const v1::LinkHash* prev, uint64_t seqno, LinkType type, const Hash32& body,
                     v1::OuterLink& outer, ChainType chain_type);

// The server may leave out of a header whatever the reader can work out. Returns the header with
// the absent fields taken from `state`; a field that is present is never changed.
v1::OuterLink fill_omitted_fields(const IChainState& state, const v1::OuterLink& outer,
                                  const std::optional<Hash32>& body, bool fill_seqno);
// The same into `filled`, which must not be `outer`. Its parts and buffers are reused, so that a
// verifier that keeps one header for all its links fills each without allocating.
void fill_omitted_fields(const IChainState& state, const v1::OuterLink& outer,
                         const std::optional<Hash32>& body, bool fill_seqno, v1::OuterLink& filled);

// Throws unless `outer` is the link that follows `prev`. `body` and `type` are both absent for a
// link whose inner link is not read.
void check_outer_link(const v1::OuterLink& outer, const std::optional<Hash32>& body,
                      std::optional<LinkType> type, ChainType chain_type, const v1::LinkHash& prev,
                      uint64_t seqno, LinkType root_type);
void check_outer_link_for_state(const IChainState& state, const v1::OuterLink& outer,
                                const Hash32& body, LinkType type);

// Completes a fetched header and checks that it continues `state`. Everything after this works on
// the header that is returned.
v1::OuterLink complete_next_link(const IChainState& state, const v1::OuterLink& fetched,
                                 const Hash32& body, LinkType type, bool fill_seqno);
// The same into `completed`, as fill_omitted_fields does. Returns it.
const v1::OuterLink& complete_next_link(const IChainState& state, const v1::OuterLink& fetched,
                                        const Hash32& body, LinkType type, bool fill_seqno,
                                        v1::OuterLink& completed);

// Refuses an incomplete header. Null or empty `signatures` leave the header alone in the hash.
v1::LinkHash get_link_hash(const v1::OuterLink& outer, const v1::LinkSignatures* signatures);

// The hash that `link` would get if it were appended to `state`. Nothing is verified.
v1::LinkHash get_link_hash(const IChainState& state, const v1::LinkGeneric& link);

// Makes an accepted link the tail of `state`. If it throws, `state` is unchanged.
void record_appended_link(IChainState& state, const v1::OuterLink& outer,
                          const v1::LinkSignatures* signatures);

// Notes the time that the server claims for the link that was just appended.
void record_tail_time(IChainState& state, const v1::LinkGeneric& link);

}  // namespace orvane::sigchain_utils
