// A user-chain link as its maker hands it over for posting.

#pragma once

#include <optional>

#include "proto/orvaned/v1/user_links.pb.h"
#include "sigchain/link_types.h"

namespace orvane::user_sigchain_maker {

// All of a link but its inner link. What a kind of link does not have stays empty.
struct LinkEnvelope {
  v1::OuterLink outer_link;
  v1::LinkSignatures signatures;

  std::optional<v1::DeviceNamePreimage> device_name_preimage;
  Repeated<v1::EmailDetailsPreimage> email_preimages;
  std::optional<v1::AccountMemberDetailsPreimage> account_member_preimage;
  std::optional<v1::DivulgedSeedPreimage> divulged_seed_preimage;

  // Post-quantum public keys are large, so the link carries only their hashes.
  std::optional<v1::PerUserKeyPQPart> puk_pq_part;
  std::optional<v1::Kyber768PublicKey> device_pq_key;

  // The preimages in the form in which they are posted.
  v1::LinkPreimages Preimages() const;
};

template <typename Inner>
struct LinkParts : LinkEnvelope {
  Inner inner_link;
};

using RootLinkParts = LinkParts<v1::InnerLinkUserRoot>;
using DeviceAddLinkParts = LinkParts<v1::InnerLinkDeviceAdd>;
using DeviceApproveLinkParts = LinkParts<v1::InnerLinkDeviceApprove>;
using DeviceRevokeLinkParts = LinkParts<v1::InnerLinkDeviceRevoke>;
using DeviceRotateLinkParts = LinkParts<v1::InnerLinkDeviceRotate>;
using DeviceRenameLinkParts = LinkParts<v1::InnerLinkDeviceRename>;
using DeviceAddAndApproveLinkParts = LinkParts<v1::InnerLinkDeviceAddAndApprove>;
using SetLockdownLinkParts = LinkParts<v1::InnerLinkSetLockdown>;
using PUKRotateLinkParts = LinkParts<v1::InnerLinkPerUserKeyRotate>;

}  // namespace orvane::user_sigchain_maker
