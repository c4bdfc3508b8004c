// Checking the signatures of a link.

#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "orvane/errors.h"
#include "proto/client/user_state.pb.h"
#include "sigchain/link_types.h"

namespace orvane::sigchain_utils {

// What a link claims about an escrow administrator. A user's chain cannot tell whether it is true:
// the loader must check it against the administrator's own chain. Empty for other links.
struct EASignatureAndTailCheck {
  std::optional<v1::KID> kid;             // the administrator's key that signed the link
  std::optional<v1::LinkHash> tail_hash;  // a link that the administrator's chain must contain
  v1::GroupMember escrow_admin;
};

// The key that must have signed in each role.
using RequiredSignatures = std::map<SigType, v1::KID>;

// The label that a signature of a role on a link type covers. Throws when there is none.
using ContextStringSource = std::string_view (*)(SigType, LinkType);

void check_sig(std::string_view context_string, const v1::KID& kid,
               const v1::LinkSignature& signature, const v1::OuterLink& outer,
               InternalErrorExtendedCode extended_code);

// Every required role must have signed, and no role twice. Signatures in other roles are not
// verified.
void check_all_sigs(const v1::OuterLink& outer, LinkType type, const v1::LinkSignatures& signatures,
                    ContextStringSource context_string, const RequiredSignatures& required,
                    InternalErrorExtendedCode extended_code);

// Verifies the first ESCROW_ADMIN signature under the key that the link itself names.
EASignatureAndTailCheck check_escrow_admin_sig(const v1::OuterLink& outer, LinkType type,
                                               const v1::LinkSignatures& signatures,
                                               ContextStringSource context_string,
                                               const v1::EscrowAdminSigInfo& info,
                                               InternalErrorExtendedCode extended_code);

void require_device_active(const client::UserSigchainDeviceEntry& device);

}  // namespace orvane::sigchain_utils
