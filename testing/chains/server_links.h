// The unsigned links that a key server makes. Each function returns the link that follows `state`,
// with its preimages, made at `time` (nanoseconds, not 0). None checks its arguments or applies the
// link, so they make bad links as readily as good ones.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/woof_hasher.h"
#include "orvane/identity.h"
#include "orvane/ids.h"
#include "sigchain/account_chain.h"
#include "sigchain/adn_chain.h"
#include "sigchain/email_chain.h"
#include "sigchain/membership_chain.h"
#include "testing/chains/fetched_link.h"

namespace orvane::test {

using sigchain_utils::IChainState;

v1::OuterLink NextOuterLink(const IChainState& state, LinkType type, const Hash32& body);

template <typename Inner>
v1::LinkGeneric UnsignedLink(const IChainState& state, LinkType type, const Inner& inner,
                             const v1::LinkPreimages& preimages, int64_t time) {
  return ToFetchedLink(NextOuterLink(state, type, woofSha256(inner)), inner, {}, preimages, time);
}

// A link of a type from some later version, for any chain.
v1::LinkGeneric UnknownLink(const IChainState& state, bool ignore_if_unsupported, int64_t time);

// Account chains. An empty `adn`, with seqno 0, takes the domain away.
v1::LinkGeneric AccountRootLink(const std::string& account_id, uint32_t cloud_id, int64_t time);
v1::LinkGeneric AccountADNLink(const IChainState& state, const std::string& adn,
                               uint64_t adn_chain_seqno, int64_t time);
v1::LinkGeneric AccountIDPLink(const IChainState& state, const std::string& idp_domain,
                               int64_t time);
v1::LinkGeneric AccountSettingsLink(const IChainState& state, int64_t min_manifest_version,
                                    int64_t time);
v1::LinkGeneric AccountEscrowAdminLink(const IChainState& state, const v1::GroupMember& admin,
                                       int64_t time);

// Account domain chains.
v1::LinkGeneric ADNRootLink(const std::string& adn, uint32_t cloud_id, int64_t time);
v1::LinkGeneric ADNAccountLink(const IChainState& state, const std::string& account_id,
                               uint64_t account_chain_seqno, int64_t time);

// E-mail chains.
v1::LinkGeneric EmailRootLink(const std::string& address, uint32_t cloud_id, int64_t time);
v1::LinkGeneric EmailOwnerLink(const email_sigchain::State& state,
                               const email_sigchain_maker::Owner& owner, int64_t time);

// Membership chains.
struct Member {
  std::string user_id;
  uint64_t user_chain_seqno = 1;  // the link of the user's chain that records the membership
};
v1::LinkGeneric MembershipRootLink(const std::string& account_id, uint32_t cloud_id, int64_t time);
v1::LinkGeneric ChangeMembersLink(const IChainState& state, const std::vector<Member>& added,
                                  const std::vector<Member>& removed, int64_t time);

// User chains.
struct AssignedAddress {
  std::string address;
  uint64_t email_chain_seqno = 2;  // the link of the address's chain that names the user
};
v1::AccountMemberDetails AccountMembership(const std::string& account_id,
                                           uint64_t membership_chain_seqno, int64_t addition_index);
v1::LinkGeneric UserEmailChangeLink(const IChainState& state,
                                    const std::vector<AssignedAddress>& addresses, int64_t time);
// Empty `details` take the user out of their account.
v1::LinkGeneric UserAccountChangeLink(const IChainState& state,
                                      const v1::AccountMemberDetails& details, int64_t time);
v1::LinkGeneric ServerRevokeLink(const IChainState& state, const std::vector<OVDeviceID>& devices,
                                 int64_t time);

// The links of a chain together with the state that they lead to.
template <typename State, typename Builder>
struct Chain {
  // Throws, and keeps nothing, if the verifier refuses `link`.
  void Append(const v1::LinkGeneric& link) {
    Builder::append_link_internal(state, link);
    *links.Add() = link;
  }

  State state;
  FetchedLinks links;
};

using AccountChain = Chain<account_sigchain::State, account_builder::Builder>;
using ADNChain = Chain<adn_sigchain::State, adn_builder::Builder>;
using EmailChain = Chain<email_sigchain::State, email_builder::Builder>;
using MembershipChain = Chain<membership_sigchain::State, membership_builder::Builder>;

}  // namespace orvane::test
