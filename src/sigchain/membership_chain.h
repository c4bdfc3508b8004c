// The membership chain of an account: which users belong to it.
// The server makes its links; they are unsigned.

#pragma once

#include <cstdint>
#include <string>

#include "orvane/ids.h"
#include "proto/orvaned/v1/account_links.pb.h"
#include "sigchain/chain_state.h"

namespace orvane {
namespace membership_sigchain {

using MemberPreimages = Repeated<v1::MemberForMembershipChainPreimage>;

class State final : public sigchain_utils::ChainStateGeneric<client::MembershipChainState> {
 public:
  using ChainStateGeneric::ChainStateGeneric;
  State Clone() const { return *this; }

  ChainType GetChainType() const override { return ChainType::MEMBERSHIP; }
  LinkType GetRootLinkType() const override { return LinkType::MEMBERSHIP_ROOT; }
  std::string GetChainIden() const override { return AccountID(); }
  const std::string& AccountID() const { return state_->account_id().id(); }

  // Each verifies one link and applies it. Only the members whose preimages came are tracked.
  void append_root(const v1::OuterLink& fetched, const v1::InnerLinkMembershipRoot& inner);
  void append_change_members(const v1::OuterLink& fetched, const v1::InnerLinkChangeMembers& inner,
                             const MemberPreimages& added, const MemberPreimages& removed);

 private:
  void add_users(const MemberPreimages& members);
  void remove_users(const MemberPreimages& members);
};

}  // namespace membership_sigchain

namespace membership_builder {

struct Builder {
  static void append_link_internal(membership_sigchain::State& state, const v1::LinkGeneric& link);
};

}  // namespace membership_builder

namespace user_sigchain {

// Where a membership chain added a user, or why the links sent for it show no such place.
struct MembershipStateForUser {
  std::string account_id;
  uint64_t user_sigchain_seqno = 0;    // the link of the user's chain that records the membership
  uint64_t membership_link_seqno = 0;  // the link of the membership chain that added the user
  uint64_t addition_index = 0;         // the user's position among those it added, from 0
  // Empty where the links locate the user. Otherwise what they show instead (a link that adds no
  // one, or adds others): an answer at odds with the user's chain, which the checks of the one
  // against the other refuse. The fields above are then unset.
  std::string not_located;

  bool Located() const { return not_located.empty(); }
};

// Finds `user` among the members that the last of `links` adds. That link is checked against its
// own commitments only, not against the links before it, and throws where it does not verify on its
// own (its body, or a preimage of the user that none of its commitments binds). A last link that
// adds no one, or whose preimages name others only, is answered as not locating the user.
MembershipStateForUser locate_user_in_membership_chain(const std::string& account_id,
                                                       const FetchedLinks& links,
                                                       const UserID& user);

}  // namespace user_sigchain
}  // namespace orvane
