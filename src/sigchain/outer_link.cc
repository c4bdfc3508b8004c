/*
 * Builds, completes, checks and hashes the headers of links, and moves a chain's state on to an
 * accepted link. For a fetched link, complete_next_link fills the absent fields from the state and
 * checks the result against it; record_appended_link then hashes the completed header and makes it
 * the tail. The hash has to cover the filled header, because the next link names that hash as
 * `prev`. get_link_hash on a state fills and hashes without those checks and changes nothing.
 */
#include "sigchain/outer_link.h"

#include <utility>

#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/account_links.pb.h"
#include "proto/orvaned/v1/user_links.pb.h"
#include "sigchain/refusal.h"

namespace orvane::sigchain_utils {
namespace {

template <typename Inner>
Hash32 hash_as(const v1::LinkGeneric& link) {
  // The claimed type decides how the bytes are read, and bytes that do not parse as Inner throw.
  return woofSha256(ParseProtoOrThrow<Inner>(link.inner()));
}

// Nothing for a link of an unknown type.
std::optional<Hash32> hash_inner_link(const v1::LinkGeneric& link) {
  using enum LinkType;
  switch (claimed_type(link.outer())) {
    case NONE:
      OV_THROW(kGeneric, kNone, "invalid link type=NONE");
    case USER_ROOT:
      return hash_as<v1::InnerLinkUserRoot>(link);
    case USER_DEVICE_ADD:
      return hash_as<v1::InnerLinkDeviceAdd>(link);
    case USER_DEVICE_APPROVE:
      return hash_as<v1::InnerLinkDeviceApprove>(link);
    case USER_DEVICE_REVOKE:
      return hash_as<v1::InnerLinkDeviceRevoke>(link);
    case USER_DEVICE_ROTATE:
      return hash_as<v1::InnerLinkDeviceRotate>(link);
    case USER_PER_USER_KEY_ROTATE:
      return hash_as<v1::InnerLinkPerUserKeyRotate>(link);
    case USER_EMAIL_CHANGE:
      return hash_as<v1::InnerLinkEmailChange>(link);
    case USER_ACCOUNT_CHANGE:
      return hash_as<v1::InnerLinkAccountChange>(link);
    case USER_DEVICE_RENAME:
      return hash_as<v1::InnerLinkDeviceRename>(link);
    case USER_DEVICE_ADD_AND_APPROVE:
      return hash_as<v1::InnerLinkDeviceAddAndApprove>(link);
    case USER_SET_LOCKDOWN:
      return hash_as<v1::InnerLinkSetLockdown>(link);
    case ADN_ROOT:
      return hash_as<v1::InnerLinkADNRoot>(link);
    case ADN_ACCOUNT_ID_CHANGE:
      return hash_as<v1::InnerLinkChangeAccountID>(link);
    case ACCOUNT_ROOT:
      return hash_as<v1::InnerLinkAccountRoot>(link);
    case ACCOUNT_ADN_CHANGE:
      return hash_as<v1::InnerLinkChangeADN>(link);
    case ACCOUNT_IDP_CHANGE:
      return hash_as<v1::InnerLinkChangeIDP>(link);
    case ACCOUNT_SETTINGS:
      return hash_as<v1::InnerLinkAccountSettings>(link);
    case ACCOUNT_ESCROW_ADMIN:
      return hash_as<v1::InnerLinkAccountEscrowAdmin>(link);
    case MEMBERSHIP_ROOT:
      return hash_as<v1::InnerLinkMembershipRoot>(link);
    case MEMBERSHIP_CHANGE_MEMBERS:
      return hash_as<v1::InnerLinkChangeMembers>(link);
    case EMAIL_ROOT:
      return hash_as<v1::InnerLinkEmailRoot>(link);
    case EMAIL_ID_CHANGE:
      return hash_as<v1::InnerLinkChangeID>(link);
  }
  // The caller then has no body to fill in. A header that carries its own body can still be
  // hashed, while one without is refused by require_complete.
  return std::nullopt;
}

// Puts a part into the message that is hashed for the link hash without copying it, and takes it
// back out before the message goes, whether or not hashing throws. Only the hash reads it.
template <auto Set, auto Release>
class Lent {
 public:
  // The cast is needed because the setter takes a mutable pointer. `part` must outlive this
  // object, as the message holds its address until the destructor runs.
  template <typename Part>
  Lent(v1::SignedOuterLink& message, const Part& part) : message_(message) {
    (message_.*Set)(const_cast<Part*>(&part));
  }
  // A message deletes the parts it still holds when it is destroyed, and this part belongs to the
  // caller. The released pointer is therefore dropped, not freed.
  ~Lent() { static_cast<void>((message_.*Release)()); }
  // A copy that ended first would take the part out while the other still counted on it.
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;

 private:
  v1::SignedOuterLink& message_;
};
using LentHeader = Lent<&v1::SignedOuterLink::unsafe_arena_set_allocated_outer_link,
                        &v1::SignedOuterLink::unsafe_arena_release_outer_link>;
using LentSignaturesHash =
    Lent<&v1::SignedOuterLink::unsafe_arena_set_allocated_link_signatures_hash,
         &v1::SignedOuterLink::unsafe_arena_release_link_signatures_hash>;

void require_complete(const v1::OuterLink& outer) {
  // Only a link past seqno 1 needs `prev`: seqno 1 passes without it, seqno 2 does not. The type
  // is not among the required fields.
  const uint64_t seqno = outer.seqno().seqno();
  if (!outer.has_seqno() || !outer.has_body() || !outer.has_chain_type() ||
      (!outer.has_prev() && seqno > 1)) {
    OV_THROW(kInvalidSigchain, kChainState, "refusing to hash partial link.",
             " has_seqno: ", outer.has_seqno(), ", has_body: ", outer.has_body(),
             ", has_chain_type: ", outer.has_chain_type(), ", has_prev: ", outer.has_prev(),
             ", seqno: ", seqno, "\n");
  }
}

// The link hash of a complete header. The hash of the signatures goes into a message that each
// thread keeps, so that its buffer serves every link rather than being made for each.
Hash32 link_hash_of(const v1::OuterLink& outer, const v1::LinkSignatures* signatures) {
  require_complete(outer);
  v1::SignedOuterLink signed_outer;
  // Declared after signed_outer, so it is destroyed first and the borrowed header is out again
  // before the message goes.
  const LentHeader lent(signed_outer, outer);
  if (!signatures || signatures->signatures().empty()) return woofSha256(signed_outer);

  thread_local v1::LinkSignaturesHash signatures_hash;
  const Hash32 hash = woofSha256(*signatures);
  // Assigning replaces the whole value, so nothing remains of the link that this thread hashed
  // before.
  signatures_hash.mutable_value()->assign(ToStringView(hash));
  const LentSignaturesHash lent_hash(signed_outer, signatures_hash);
  return woofSha256(signed_outer);
}

}  // namespace

void fill_outer_link(const v1::LinkHash* prev, uint64_t seqno, LinkType type, const Hash32& body,
                     v1::OuterLink& outer, ChainType chain_type) {
  // A null prev with seqno 1 passes, and so does a given prev with seqno 2. A null prev at 2 is
  // reported as "missing", a given one at 1 as "extra".
  if ((prev == nullptr) != (seqno == 1)) {
    OV_THROW(kGeneric, kInvalidChainValue, prev ? "extra" : "missing",
             " tail_link_hash at seqno: ", seqno, " for link type: ", type);
  }
  outer.mutable_seqno()->set_seqno(seqno);
  outer.mutable_chain_type()->set_value(static_cast<int64_t>(chain_type));
  // `outer` may have been used before, so an old prev must go even when there is none to write.
  outer.clear_prev();
  if (prev) *outer.mutable_prev() = *prev;
  outer.mutable_type()->set_value(static_cast<int64_t>(type));
  outer.mutable_body()->set_value(ToString(body));
}

v1::OuterLink fill_omitted_fields(const IChainState& state, const v1::OuterLink& outer,
                                  const std::optional<Hash32>& body, bool fill_seqno) {
  v1::OuterLink filled;
  fill_omitted_fields(state, outer, body, fill_seqno, filled);
  return filled;
}

void fill_omitted_fields(const IChainState& state, const v1::OuterLink& outer,
                         const std::optional<Hash32>& body, bool fill_seqno,
                         v1::OuterLink& filled) {
  const uint64_t seqno = state.GetSeqno();
  const v1::LinkHash& tail = state.GetTailHash();
  // A root after the tail starts the chain again: it does not continue the one verified.
  if (claimed_type(outer) == state.GetRootLinkType() && (seqno != 0 || !tail.hash().empty())) {
    throw ForkRefused(
        ErrorCode::kInvalidSigchain,
        StrCat("fill_omitted_fields: Refusing to fill outer link with invalid sigchain "
               "state to fill a root link: unexpected seqno ",
               seqno, " != 0. TailLinkHash must be empty, found: ", hexEncode(tail.hash())),
        ExtCode::kChainState);
  }

  // Presence is read from `outer` throughout, so a field is filled only where the sender left it
  // out. With the state at seqno 4, an absent seqno becomes 5 and an absent prev becomes the hash
  // of link 4.
  filled.CopyFrom(outer);
  if (!outer.has_seqno() && fill_seqno) filled.mutable_seqno()->set_seqno(seqno + 1);
  if (!outer.has_body() && body) filled.mutable_body()->set_value(body->data(), body->size());
  if (!outer.has_chain_type()) {
    filled.mutable_chain_type()->set_value(static_cast<int64_t>(state.GetChainType()));
  }
  // Before the root there is no tail to name, so prev stays absent, which require_complete accepts
  // at seqno 1.
  if (!outer.has_prev() && seqno != 0) *filled.mutable_prev() = tail;
}

void check_outer_link(const v1::OuterLink& outer, const std::optional<Hash32>& body,
                      std::optional<LinkType> type, ChainType chain_type, const v1::LinkHash& prev,
                      uint64_t seqno, LinkType root_type) {
  // This is a mistake of the caller, not of the link, so it is judged before the link is looked
  // at.
  if (body.has_value() != type.has_value()) {
    OV_THROW(kGeneric, kInvalidChainValue,
             "invalid arguments: both `inner_link_hash` and `expected_link_type` have to be none "
             "or both have value");
  }
  const auto type_name = [&] { return link_type_pb_to_string(outer.type()); };
  const auto refuse_field = [&](std::string_view field, const auto& found, const auto& expected) {
    refuse("check_outer_link", "unexpected ", field, ": ", found, " != ", expected,
           " (link type: ", type_name(), ")");
  };
  const bool is_root = claimed_type(outer) == root_type;

  // Past the root, a link that does not follow the chain as it was verified, by its place or by the
  // link it names before it, is the server's answer refused: its chain forked, or lost links.
  // Whatever else such a link breaks, that is judged first.
  if (outer.seqno().seqno() != seqno) {
    // At seqno 1 nothing has been verified that a chain could fork from, so a wrong number is a
    // plain refusal. Finding 3 where 1 is expected ends here; finding 3 where 5 is expected is a
    // fork.
    if (seqno == 1) refuse_field("seqno", outer.seqno().seqno(), seqno);
    refuse_fork("check_outer_link", "unexpected seqno: ", outer.seqno().seqno(), " != ", seqno,
                " (link type: ", type_name(), ")");
  }
  // Computed once and judged in two places: past seqno 1 a difference is a fork and goes before
  // the root and chain type checks, while at seqno 1 it waits until those are done.
  const bool prev_differs = outer.prev().hash() != prev.hash();
  if (prev_differs && seqno > 1) {
    refuse_fork("check_outer_link", "unexpected prev: ", hexEncode(outer.prev().hash()),
                " != ", hexEncode(prev.hash()), " (link type: ", type_name(), ")");
  }
  if (seqno == 1 && !is_root) {
    refuse(__func__, "first link must be ", root_type, ", not ", type_name());
  }
  if (seqno > 1 && is_root) {
    refuse(__func__, "unexpected root link ", root_type, " at seqno ", seqno);
  }
  if (outer.chain_type().value() != static_cast<int64_t>(chain_type)) {
    refuse_field("chain type", chain_type_pb_to_string(outer.chain_type()), chain_type);
  }
  if (prev_differs) refuse_field("prev", hexEncode(outer.prev().hash()), hexEncode(prev.hash()));
  if (type && claimed_type(outer) != *type) {
    refuse(__func__, "unexpected link type: ", type_name(), " != ", *type);
  }
  if (body && outer.body().value() != ToStringView(*body)) {
    refuse_field("body", hexEncode(outer.body().value()), hexEncode(*body));
  }
}

void check_outer_link_for_state(const IChainState& state, const v1::OuterLink& outer,
                                const Hash32& body, LinkType type) {
  // A new state has seqno 0, so its first link is expected at 1; with the tail at 4, the next is
  // expected at 5.
  check_outer_link(outer, body, type, state.GetChainType(), state.GetTailHash(),
                   state.GetSeqno() + 1, state.GetRootLinkType());
}

v1::OuterLink complete_next_link(const IChainState& state, const v1::OuterLink& fetched,
                                 const Hash32& body, LinkType type, bool fill_seqno) {
  v1::OuterLink outer;
  complete_next_link(state, fetched, body, type, fill_seqno, outer);
  return outer;
}

const v1::OuterLink& complete_next_link(const IChainState& state, const v1::OuterLink& fetched,
                                        const Hash32& body, LinkType type, bool fill_seqno,
                                        v1::OuterLink& completed) {
  // Filled fields agree with the state by construction, so the check fails only over what was sent
  // or left unfilled, such as the seqno when fill_seqno is false. If it throws, `completed`
  // already holds the refused header.
  fill_omitted_fields(state, fetched, body, fill_seqno, completed);
  check_outer_link_for_state(state, completed, body, type);
  return completed;
}

v1::LinkHash get_link_hash(const v1::OuterLink& outer, const v1::LinkSignatures* signatures) {
  const Hash32 raw = link_hash_of(outer, signatures);
  v1::LinkHash hash;
  hash.set_hash(raw.data(), raw.size());
  return hash;
}

v1::LinkHash get_link_hash(const IChainState& state, const v1::LinkGeneric& link) {
  // A signed link may leave its seqno out; an unsigned one must carry it, or require_complete
  // refuses the header. An unsigned link also passes null below, so that the header alone is
  // hashed.
  const bool is_signed = link.has_link_signatures();
  return get_link_hash(fill_omitted_fields(state, link.outer(), hash_inner_link(link), is_signed),
                       is_signed ? &link.link_signatures() : nullptr);
}

void record_appended_link(IChainState& state, const v1::OuterLink& outer,
                          const v1::LinkSignatures* signatures) {
  // Hashing can refuse the link, so it comes before the first change.
  const Hash32 hash = link_hash_of(outer, signatures);

  // Seqno and tail hash must move together, since the next link is checked against this seqno + 1
  // and this hash. seen_links keeps the seqno of each recorded hash.
  client::GenericChainState& chain = state.mutable_chain_state();
  chain.mutable_seqno()->set_seqno(outer.seqno().seqno());
  (*chain.mutable_seen_links())[std::string(ToStringView(hash))] = outer.seqno().seqno();
  // Written over the tail before, whose buffer it reuses.
  chain.mutable_tail_hash()->mutable_hash()->assign(ToStringView(hash));
  chain.mutable_last_link_type()->set_value(outer.type().value());
}

// The time lies beside the outer link, not in it or in the signatures, so the link hash does not
// cover it. Calling this before record_appended_link would put the time down for the previous
// tail.
void record_tail_time(IChainState& state, const v1::LinkGeneric& link) {
  state.mutable_chain_state().mutable_tail_time()->set_time(link.untrusted_ctime().time());
}

}  // namespace orvane::sigchain_utils
