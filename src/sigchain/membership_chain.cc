/*
 * Verifies the links of a membership chain and keeps the users they leave as members; separately,
 * it finds where one user was added. Builder::append_link_internal picks the State method by the
 * type a link claims. That method checks the link and its contents, and only then records it as
 * the new tail and changes the tracked users. Tracking rests on preimages, since commitments alone
 * do not say which users changed. locate_user_in_membership_chain needs no State: it reads the
 * last link given and reports the user's place in it.
 */
#include "sigchain/membership_chain.h"

#include <algorithm>

#include "core/hex.h"
#include "sigchain/chain_update.h"
#include "sigchain/commitment.h"
#include "sigchain/link_rules.h"
#include "sigchain/refusal.h"

namespace orvane {

using namespace sigchain_utils;

namespace membership_sigchain {
namespace {

// Pairs preimage i with commitment i, so both lists must have the same length and order. `list`
// and the index form the label of a pair: the second entry of added_users is "added_users@1".
void check_member_commitments(const v1::OuterLink& outer, const MemberPreimages& preimages,
                              const Repeated<v1::Commitment>& commitments, std::string_view list) {
  // Leaving out all the preimages is allowed, but a partial list is not: three commitments pass
  // with 0 or 3 preimages and are refused with 2.
  if (preimages.empty()) return;
  if (preimages.size() != commitments.size()) {
    refuse(__func__, "unexpected commitment count: expected ", preimages.size(), " ", list,
           " commitments in change_members link, found ", commitments.size());
  }
  for (int i = 0; i < preimages.size(); ++i) {
    check_commitment(commitments[i], preimages[i], outer.seqno(), StrCat(list, "@", i));
    const v1::MemberForMembershipChain& member = preimages[i].value();
    check_chain_reference(__func__, {.id_field = "member.user_id",
                                     .seqno_field = "member.user_sigchain_seqno",
                                     .has_id = member.has_user_id(),
                                     .id = member.user_id().uid(),
                                     .has_seqno = member.has_user_sigchain_seqno(),
                                     .seqno = member.user_sigchain_seqno().seqno()});
  }
}

bool any_empty(const Repeated<v1::Commitment>& commitments) {
  return std::ranges::any_of(commitments, [](const auto& each) { return each.value().empty(); });
}

}  // namespace

void State::append_root(const v1::OuterLink& fetched, const v1::InnerLinkMembershipRoot& inner) {
  const v1::OuterLink outer = check_unsigned_link(*this, fetched, inner, LinkType::MEMBERSHIP_ROOT);
  check_root_iden("account_id", inner.account_id().id());
  check_root_cloud(inner.has_cloud_id());

  // Recording can still refuse the link, so it comes before the state's own fields are written.
  record_appended_link(*this, outer, nullptr);
  *state_->mutable_account_id() = inner.account_id();
  *mutable_chain_state().mutable_cloud_id() = inner.cloud_id();
}

void State::append_change_members(const v1::OuterLink& fetched,
                                  const v1::InnerLinkChangeMembers& inner,
                                  const MemberPreimages& added, const MemberPreimages& removed) {
  const v1::OuterLink outer =
      check_unsigned_link(*this, fetched, inner, LinkType::MEMBERSHIP_CHANGE_MEMBERS);
  check_member_commitments(outer, added, inner.added_users(), "added_users");
  check_member_commitments(outer, removed, inner.removed_users(), "removed_users");
  // check_member_commitments does not look at the commitments when no preimages came, so blank
  // ones have to be caught here.
  if (any_empty(inner.added_users())) {
    refuse(__func__, "expected added user commitment in change members link");
  }
  if (any_empty(inner.removed_users())) {
    refuse(__func__, "expected removed user commitment in change members link");
  }
  if (inner.added_users().empty() && inner.removed_users().empty()) {
    refuse(__func__, "expected added or removed user commitments in change members link");
  }

  // Recording must come before add_users, which stores GetSeqno() as the seqno of the adding link:
  // with the tail at 4, the users of link 5 would otherwise be filed under 4. Removals run last,
  // so a user in both lists ends up untracked.
  record_appended_link(*this, outer, nullptr);
  add_users(added);
  remove_users(removed);
}

void State::add_users(const MemberPreimages& members) {
  // Here i is also the position among the link's commitments, because the pairs were checked
  // before. A user who is already tracked has all three entries overwritten.
  for (int i = 0; i < members.size(); ++i) {
    const v1::MemberForMembershipChain& member = members[i].value();
    const std::string& uid = member.user_id().uid();
    (*state_->mutable_users())[uid] = member.user_sigchain_seqno();
    (*state_->mutable_membership_link_seqnos())[uid].set_seqno(GetSeqno());
    (*state_->mutable_membership_link_addition_indices())[uid].set_index(i);
  }
}

void State::remove_users(const MemberPreimages& members) {
  // The three maps share their keys and must lose a uid together. Erasing a uid that was never
  // tracked, as when its addition came without preimages, does nothing.
  for (const auto& member : members) {
    const std::string& uid = member.value().user_id().uid();
    state_->mutable_users()->erase(uid);
    state_->mutable_membership_link_seqnos()->erase(uid);
    state_->mutable_membership_link_addition_indices()->erase(uid);
  }
}

}  // namespace membership_sigchain

void membership_builder::Builder::append_link_internal(membership_sigchain::State& state,
                                                       const v1::LinkGeneric& link) {
  const v1::OuterLink& outer = link.outer();
  switch (claimed_type(outer)) {
    case LinkType::MEMBERSHIP_ROOT:
      return state.append_root(outer, inner_of<v1::InnerLinkMembershipRoot>(link));
    case LinkType::MEMBERSHIP_CHANGE_MEMBERS:
      return state.append_change_members(outer, inner_of<v1::InnerLinkChangeMembers>(link),
                                         link.preimages().added_users(),
                                         link.preimages().removed_users());
    default:
      return append_unsupported_link(state, outer, link.link_signatures());
  }
}

namespace user_sigchain {

MembershipStateForUser locate_user_in_membership_chain(const std::string& account_id,
                                                       const FetchedLinks& links,
                                                       const UserID& user) {
  if (links.empty()) refuse(__func__, "Trying to locate user in zero membership links");
  const v1::LinkGeneric& link = *links.rbegin();
  if (claimed_type(link.outer()) != LinkType::MEMBERSHIP_CHANGE_MEMBERS) {
    return {
        .account_id = account_id,
        .not_located = StrCat(
            __func__,
            ": Unexpected link type in membership chain (wanted MEMBERSHIP_CHANGE_MEMBERS, got: ",
            link_type_pb_to_string(link.outer().type()), ")")};
  }

  const auto inner = inner_of<v1::InnerLinkChangeMembers>(link);
  const std::string& body = link.outer().body().value();
  // An absent body is accepted, as the server may omit what the reader can compute. One that is
  // present must equal the hash of the inner link, which ties the commitments searched below to
  // this header.
  if (const Hash32 hash = woofSha256(inner); !body.empty() && body != ToStringView(hash)) {
    throw ClientException(ErrorCode::kInvalidSigchain,
                          StrCat("unexpected body: ", hexEncode(body), " != ", hexEncode(hash),
                                 " in membership chain link"),
                          ExtCode::kInvalidChainValue);
  }

  const auto& preimages = link.preimages().added_users();
  const auto preimage = std::ranges::find_if(
      preimages, [&](const auto& each) { return each.value().user_id().uid() == user.str(); });
  if (preimage == preimages.end()) {
    return {.account_id = account_id,
            .not_located = StrCat(__func__, ": Didn't find preimage matching UID, <", user.str(),
                                  ">, on membership link")};
  }
  const auto& added = inner.added_users();
  // The commitment is recomputed from the preimage and searched for by value, since the two lists
  // are not paired by position here. If a link commits to three users and sends the preimage of
  // the third alone, addition_index is 2, though that preimage stands at 0.
  const auto commitment =
      std::ranges::find(added, commit(*preimage).value(), &v1::Commitment::value);
  if (commitment == added.end()) refuse(__func__, "Didn't find matching commitment");

  return {.account_id = account_id,
          .user_sigchain_seqno = preimage->value().user_sigchain_seqno().seqno(),
          .membership_link_seqno = link.outer().seqno().seqno(),
          .addition_index = static_cast<uint64_t>(commitment - added.begin())};
}

}  // namespace user_sigchain
}  // namespace orvane
