/*
 * Builds links without signatures for five kinds of chain. A typical function fills an inner link,
 * hides its private values behind commitments and passes both to UnsignedLink(), which hashes the
 * inner link into an outer link that follows `state`. The plain values travel beside the link as
 * preimages. Nothing here advances `state`, so the caller has to append each link, as
 * Chain::Append does, before it asks for the next; otherwise both get the same seqno and previous
 * hash.
 */
#include "testing/chains/server_links.h"

#include "core/clock.h"
#include "core/proto_values.h"
#include "keys/mail/email_details.h"
#include "proto/orvaned/v1/user_links.pb.h"
#include "sigchain/commitment.h"
#include "sigchain/outer_link.h"

namespace orvane::test {
namespace {

using sigchain_utils::hide;

// For inner links that hold a time of their own, which the outer link's body hash covers. The
// ctime that ToFetchedLink() sets lies outside that hash.
template <typename Inner>
Inner InnerAt(int64_t time) {
  Inner inner;
  inner.mutable_base()->mutable_time()->set_time(time);
  return inner;
}

template <typename Inner>
Inner RootAt(uint32_t cloud_id, int64_t time) {
  Inner inner = InnerAt<Inner>(time);
  inner.mutable_cloud_id()->set_id(cloud_id);
  return inner;
}

// Appends to both lists in step, so commitment i belongs to preimage i. A preimage has to be
// filled before hide() commits to it.
void HideMembers(const std::vector<Member>& members, Repeated<v1::Commitment>* commitments,
                 membership_sigchain::MemberPreimages* preimages) {
  for (const Member& member : members) {
    v1::MemberForMembershipChainPreimage& preimage = *preimages->Add();
    preimage.mutable_value()->mutable_user_id()->set_uid(member.user_id);
    preimage.mutable_value()->mutable_user_sigchain_seqno()->set_seqno(member.user_chain_seqno);
    *commitments->Add() = hide(preimage);
  }
}

// The maker in EmailOwnerLink() takes a clock and not a timestamp. This one gives the same moment
// however often it is asked.
class StoppedClock final : public SystemClock {
 public:
  explicit StoppedClock(int64_t time) : time_(FromUnixNanos(time)) {}
  UtcTime UTCnow() const override { return time_; }

 private:
  UtcTime time_;
};

}  // namespace

v1::OuterLink NextOuterLink(const IChainState& state, LinkType type, const Hash32& body) {
  v1::OuterLink outer;
  // An empty state has seqno 0 and no tail, so its first link gets seqno 1 and a null previous
  // hash. A state at seqno 4 gives link 5, which points to the hash of link 4.
  sigchain_utils::fill_outer_link(state.GetSeqno() == 0 ? nullptr : &state.GetTailHash(),
                                  state.GetSeqno() + 1, type, body, outer, state.GetChainType());
  return outer;
}

v1::LinkGeneric UnknownLink(const IChainState& state, bool ignore_if_unsupported, int64_t time) {
  v1::LinkGeneric link = UnsignedLink(state, static_cast<LinkType>(99), SeqnoToProto(7), {}, time);
  // The flag is in the outer link and the body hash covers just the inner one, so setting it this
  // late leaves the hash valid.
  link.mutable_outer()->set_ignore_if_unsupported(ignore_if_unsupported);
  return link;
}

v1::LinkGeneric AccountRootLink(const std::string& account_id, uint32_t cloud_id, int64_t time) {
  auto inner = RootAt<v1::InnerLinkAccountRoot>(cloud_id, time);
  inner.mutable_account_id()->set_id(account_id);
  // The fresh state makes this link number 1 of its chain, with no previous hash.
  return UnsignedLink(account_sigchain::State(), LinkType::ACCOUNT_ROOT, inner, {}, time);
}

v1::LinkGeneric AccountADNLink(const IChainState& state, const std::string& adn,
                               uint64_t adn_chain_seqno, int64_t time) {
  v1::LinkPreimages hidden;
  v1::ADNDetailsForAccountChain& details = *hidden.mutable_adn_details()->mutable_value();
  // An empty domain and seqno 0 leave their fields unset. Each is tested alone, so a domain
  // without a seqno is possible too. `details` refers into `hidden`, so all this must come before
  // hide() below.
  if (!adn.empty()) details.mutable_adn()->set_adn(adn);
  if (adn_chain_seqno != 0) details.mutable_adn_sigchain_seqno()->set_seqno(adn_chain_seqno);
  auto inner = InnerAt<v1::InnerLinkChangeADN>(time);
  *inner.mutable_adn_details() = hide(*hidden.mutable_adn_details());
  return UnsignedLink(state, LinkType::ACCOUNT_ADN_CHANGE, inner, hidden, time);
}

v1::LinkGeneric AccountIDPLink(const IChainState& state, const std::string& idp_domain,
                               int64_t time) {
  v1::LinkPreimages hidden;
  hidden.mutable_idp_details()->mutable_value()->mutable_idp_domain()->set_domain(idp_domain);
  auto inner = InnerAt<v1::InnerLinkChangeIDP>(time);
  *inner.mutable_idp_details() = hide(*hidden.mutable_idp_details());
  return UnsignedLink(state, LinkType::ACCOUNT_IDP_CHANGE, inner, hidden, time);
}

v1::LinkGeneric AccountSettingsLink(const IChainState& state, int64_t min_manifest_version,
                                    int64_t time) {
  auto inner = InnerAt<v1::InnerLinkAccountSettings>(time);
  inner.set_settings(min_manifest_version);
  return UnsignedLink(state, LinkType::ACCOUNT_SETTINGS, inner, {}, time);
}

v1::LinkGeneric AccountEscrowAdminLink(const IChainState& state, const v1::GroupMember& admin,
                                       int64_t time) {
  auto inner = InnerAt<v1::InnerLinkAccountEscrowAdmin>(time);
  *inner.mutable_id() = admin;
  return UnsignedLink(state, LinkType::ACCOUNT_ESCROW_ADMIN, inner, {}, time);
}

v1::LinkGeneric ADNRootLink(const std::string& adn, uint32_t cloud_id, int64_t time) {
  auto inner = RootAt<v1::InnerLinkADNRoot>(cloud_id, time);
  inner.mutable_adn()->set_adn(adn);
  return UnsignedLink(adn_sigchain::State(), LinkType::ADN_ROOT, inner, {}, time);
}

v1::LinkGeneric ADNAccountLink(const IChainState& state, const std::string& account_id,
                               uint64_t account_chain_seqno, int64_t time) {
  v1::LinkPreimages hidden;
  // With an empty id and seqno 0 the value has neither field, but the inner link still gets a
  // commitment to it.
  v1::AccountDetailsForADNChain& details = *hidden.mutable_account_details()->mutable_value();
  if (!account_id.empty()) details.mutable_account_id()->set_id(account_id);
  if (account_chain_seqno != 0)
    details.mutable_account_sigchain_seqno()->set_seqno(account_chain_seqno);
  auto inner = InnerAt<v1::InnerLinkChangeAccountID>(time);
  *inner.mutable_account_details() = hide(*hidden.mutable_account_details());
  return UnsignedLink(state, LinkType::ADN_ACCOUNT_ID_CHANGE, inner, hidden, time);
}

v1::LinkGeneric EmailRootLink(const std::string& address, uint32_t cloud_id, int64_t time) {
  v1::LinkPreimages hidden;
  // The commitment covers the form that NormalString gives the address, not the caller's spelling.
  hidden.mutable_email_address()->mutable_value()->set_email(NormalString(address).ToString());
  auto inner = RootAt<v1::InnerLinkEmailRoot>(cloud_id, time);
  *inner.mutable_email() = hide(*hidden.mutable_email_address());
  return UnsignedLink(email_sigchain::State(), LinkType::EMAIL_ROOT, inner, hidden, time);
}

v1::LinkGeneric EmailOwnerLink(const email_sigchain::State& state,
                               const email_sigchain_maker::Owner& owner, int64_t time) {
  // The maker returns a matching pair of outer and inner links, so they are packed directly and
  // UnsignedLink() is not needed to compute an outer link.
  const auto parts = email_sigchain_maker::change_id(StoppedClock(time), state, owner);
  v1::LinkPreimages hidden;
  *hidden.mutable_email_entity() = parts.entity_preimage;
  return ToFetchedLink(parts.outer_link, parts.inner_link, {}, hidden, time);
}

v1::LinkGeneric MembershipRootLink(const std::string& account_id, uint32_t cloud_id, int64_t time) {
  auto inner = RootAt<v1::InnerLinkMembershipRoot>(cloud_id, time);
  inner.mutable_account_id()->set_id(account_id);
  return UnsignedLink(membership_sigchain::State(), LinkType::MEMBERSHIP_ROOT, inner, {}, time);
}

v1::LinkGeneric ChangeMembersLink(const IChainState& state, const std::vector<Member>& added,
                                  const std::vector<Member>& removed, int64_t time) {
  v1::LinkPreimages hidden;
  auto inner = InnerAt<v1::InnerLinkChangeMembers>(time);
  HideMembers(added, inner.mutable_added_users(), hidden.mutable_added_users());
  HideMembers(removed, inner.mutable_removed_users(), hidden.mutable_removed_users());
  return UnsignedLink(state, LinkType::MEMBERSHIP_CHANGE_MEMBERS, inner, hidden, time);
}

// Makes a value for UserAccountChangeLink() or UserChain::Root(), not a link. A seqno of 0 is
// still written here, where AccountADNLink() would leave it out.
v1::AccountMemberDetails AccountMembership(const std::string& account_id,
                                           uint64_t membership_chain_seqno,
                                           int64_t addition_index) {
  v1::AccountMemberDetails details;
  details.mutable_account_id()->set_id(account_id);
  details.mutable_account_member_sigchain_seqno()->set_seqno(membership_chain_seqno);
  details.set_addition_index(addition_index);
  return details;
}

v1::LinkGeneric UserEmailChangeLink(const IChainState& state,
                                    const std::vector<AssignedAddress>& addresses, int64_t time) {
  v1::LinkPreimages hidden;
  // The inner links of the user chain functions here get no time, so `time` ends up in the
  // untrusted ctime alone.
  v1::InnerLinkEmailChange inner;
  for (const auto& [address, seqno] : addresses) {
    v1::EmailDetailsPreimage& preimage = *hidden.add_email_details();
    *preimage.mutable_value() = NormalEmailDetails(address, seqno).GetEmailDetails();
    *inner.add_email_details() = hide(preimage);
  }
  return UnsignedLink(state, LinkType::USER_EMAIL_CHANGE, inner, hidden, time);
}

v1::LinkGeneric UserAccountChangeLink(const IChainState& state,
                                      const v1::AccountMemberDetails& details, int64_t time) {
  // Empty `details` are wrapped and hidden like others, so the inner link holds a commitment even
  // then.
  v1::LinkPreimages hidden;
  *hidden.mutable_account_member()->mutable_value() = details;
  v1::InnerLinkAccountChange inner;
  *inner.mutable_account_member_details() = hide(*hidden.mutable_account_member());
  return UnsignedLink(state, LinkType::USER_ACCOUNT_CHANGE, inner, hidden, time);
}

v1::LinkGeneric ServerRevokeLink(const IChainState& state, const std::vector<OVDeviceID>& devices,
                                 int64_t time) {
  // Devices are listed as given, repeats included. An empty list gives a link that names no
  // device.
  v1::InnerLinkDeviceRevoke inner;
  for (const OVDeviceID& device : devices) *inner.add_to_revoke() = ToProto(device);
  return UnsignedLink(state, LinkType::USER_DEVICE_REVOKE, inner, {}, time);
}

}  // namespace orvane::test
