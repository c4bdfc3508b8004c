/*
 * Verifies and folds the links of an e-mail address's chain into its state, and builds new links
 * that change the owner. A batch enters through the builder, which may first reset the state, and
 * each link is then dispatched by its claimed type to an append method. Those methods run their
 * checks before they record the link, so a refused link leaves the state as it was. Address and
 * owner may both be withheld, in which case only their commitments are checked for form or carried
 * along. The maker works from a const state: a link it makes changes nothing until it is applied
 * like a fetched one.
 */
#include "sigchain/email_chain.h"

#include "core/clock.h"
#include "sigchain/chain_update.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"

namespace orvane {

using namespace sigchain_utils;

namespace email_sigchain {

State State::EmptyWithEmailAddress(const std::string& address) {
  State state;
  state.state_->mutable_email()->set_email(address);
  return state;
}

// The user is looked at first, so if a link revealed both ids, the user is reported. After a link
// that names nobody, or one whose owner was withheld, both fields are clear and the result is
// empty.
std::optional<GroupMember> State::GetOwnerEntity() const {
  if (!state_->user().uid().empty()) return GroupMember(UserID(state_->user().uid()));
  if (!state_->group().gid().empty()) return GroupMember(GroupID(state_->group().gid()));
  return std::nullopt;
}

void State::append_root(const v1::OuterLink& fetched, const v1::InnerLinkEmailRoot& inner,
                        const v1::EmailAddressPreimage* preimage) {
  // Throws unless the link continues this chain, and returns the completed header; the later steps
  // use that one, not the fetched header.
  const v1::OuterLink outer = check_unsigned_link(*this, fetched, inner, LinkType::EMAIL_ROOT);
  if (preimage) {
    v1::EmailAddressPreimage normal = *preimage;
    // The commitment covers the normal form, so the copy keeps the entropy received and only its
    // address is replaced before hashing.
    normal.mutable_value()->set_email(EmailIden(preimage->value().email()).ToString());
    check_root_iden("email", normal.value().email());
    // The chain keeps the address as spelt, whatever padding the normal form drops.
    check_root_iden("email", preimage->value().email());
    check_commitment(inner.email(), normal, outer.seqno(), "email");
  }
  // With the address withheld there is nothing to verify the commitment against, but the link must
  // still carry one.
  if (inner.email().value().empty()) refuse(__func__, "expected email commitment in root link");
  check_root_cloud(inner.has_cloud_id());

  record_appended_link(*this, outer, nullptr);
  // Without a preimage, the address given by EmptyWithEmailAddress stays in place.
  if (preimage) *state_->mutable_email() = preimage->value();
  *mutable_chain_state().mutable_cloud_id() = inner.cloud_id();
}

void State::append_change_id(const v1::OuterLink& fetched, const v1::InnerLinkChangeID& inner,
                             const v1::EntityForEmailChainPreimage* preimage) {
  const v1::OuterLink outer = check_unsigned_link(*this, fetched, inner, LinkType::EMAIL_ID_CHANGE);
  if (preimage) {
    check_commitment(inner.entity(), *preimage, outer.seqno(), "entity");
    const v1::EntityForEmailChain& owner = preimage->value();
    // The limit counts bytes and is inclusive: an id of 256 passes, one of 257 is refused.
    if (owner.user().uid().size() > kMaxIdentifierSize) refuse(__func__, "user_id too long");
    if (owner.group().gid().size() > kMaxIdentifierSize) refuse(__func__, "group_id too long");
  }

  record_appended_link(*this, outer, nullptr);
  // The old owner goes even when the new one is withheld; otherwise GetOwnerEntity would go on
  // naming someone the chain has replaced. From user A to group B, clearing also keeps A from
  // hiding B.
  state_->clear_user();
  state_->clear_group();
  if (preimage) {
    const v1::EntityForEmailChain& owner = preimage->value();
    *state_->mutable_entity_seqno() = outer.seqno();
    // An id that is present but empty means nobody, so it is not copied. The seqno above is still
    // recorded, which tells a known "nobody" from a withheld owner.
    if (!owner.user().uid().empty()) *state_->mutable_user() = owner.user();
    if (!owner.group().gid().empty()) *state_->mutable_group() = owner.group();
  }
}

}  // namespace email_sigchain

namespace email_builder {

// A chain started again keeps the address that it was held under, as a first chain keeps the one
// it was asked for: its root may withhold the address, and a chain without one would be held to no
// stored tail at all.
bool Builder::VerifyAndApplyChainUpdate(const IClock& clock, email_sigchain::State& state,
                                        const FetchedLinks& links) {
  // The template deduces its State from function pointers, which a bare lambda would not match;
  // the plus sign turns it into one.
  return VerifyAndApplyRestartableChainUpdate(
      clock, append_link_internal, state, links, +[](const email_sigchain::State& held) {
        return email_sigchain::State::EmptyWithEmailAddress(held.GetChainIden());
      });
}

void Builder::append_link_internal(email_sigchain::State& state, const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  const v1::LinkPreimages& hidden = link.preimages();
  // The claimed type is cast without a range check, so a number outside the enumeration reaches
  // the default branch instead of throwing here.
  switch (claimed_type(outer)) {
    case LinkType::EMAIL_ROOT:
      return state.append_root(outer, inner_of<v1::InnerLinkEmailRoot>(link),
                               if_present(hidden.has_email_address(), hidden.email_address()));
    case LinkType::EMAIL_ID_CHANGE:
      return state.append_change_id(outer, inner_of<v1::InnerLinkChangeID>(link),
                                    if_present(hidden.has_email_entity(), hidden.email_entity()));
    default:
      return append_unsupported_link(state, outer, link.link_signatures());
  }
}

}  // namespace email_builder

namespace email_sigchain_maker {

ChangeIDLinkParts change_id(const IClock& clock, const email_sigchain::State& state,
                            const Owner& owner) {
  ChangeIDLinkParts parts;
  v1::EntityForEmailChain& entity = *parts.entity_preimage.mutable_value();
  if (const auto* user = std::get_if<UserID>(&owner)) {
    // Only the chosen id is set. The other stays absent, since an empty one beside it would change
    // the hash that is committed to.
    entity.mutable_user()->set_uid(user->str());
  } else if (const auto* group = std::get_if<GroupID>(&owner)) {
    entity.mutable_group()->set_gid(group->str());
  } else if (std::holds_alternative<std::monostate>(owner)) {
    // "Nobody" is both ids present and empty, which hashes differently from both absent.
    entity.mutable_user()->set_uid("");
    entity.mutable_group()->set_gid("");
  } else {
    OV_THROW(kGeneric, kNone, "bug: id variant not matched");
  }

  // The order matters from here on: the inner link needs its time and commitment before it is
  // hashed into the header. A zero time would be refused when the link is applied.
  parts.inner_link.mutable_base()->mutable_time()->set_time(ToUnixNanos(clock.UTCnow()));
  *parts.inner_link.mutable_entity() = hide(parts.entity_preimage);
  // The new link points at the current tail: on a state at seqno 4, it gets seqno 5 and the hash
  // of link 4.
  fill_outer_link(&state.GetTailHash(), state.GetSeqno() + 1, LinkType::EMAIL_ID_CHANGE,
                  woofSha256(parts.inner_link), parts.outer_link, ChainType::EMAIL);
  return parts;
}

}  // namespace email_sigchain_maker
}  // namespace orvane
