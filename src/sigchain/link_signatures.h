// Checking the signatures of a link.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "orvane/errors.h"
#include "proto/client/user_state.pb.h"
#include "sigchain/link_types.h"

namespace orvane::sigchain_utils {

// What a link claims about an escrow administrator. A user's chain cannot tell whether it is true:
// the loader must check it against the administrator's own chain. Empty for other links.
struct EASignatureAndTailCheck {
  std::optional<v1::KID> kid;             // the administrator's key that signed the link
  std::optional<v1::LinkHash> tail_hash;  // a link that the administrator's chain must contain
  // For a co-signed link, the tail that the escrow device's key was last given under: a link of the
  // administrator's chain that existed before this link was made, as does the tail it names.
  std::optional<v1::LinkHash> after_tail;
  // For a co-signed link, the newest of the administrator's generations that it or the escrow
  // device's key names, which so existed before it was made; 0 for none.
  uint32_t after_generation = 0;
  v1::GroupMember escrow_admin;
};

// The key that must have signed in each role, by role. A link asks for two at most, so they are
// kept in place, and the keys are not copied: they are those of the link, which must outlive this.
class RequiredSignatures {
 public:
  struct Signer {
    SigType role;
    const v1::KID* kid;
  };

  RequiredSignatures() = default;
  RequiredSignatures(std::initializer_list<std::pair<SigType, const v1::KID&>> signers) {
    for (const auto& [role, kid] : signers) emplace(role, kid);
  }

  // Keeps the key that a role already has.
  void emplace(SigType role, const v1::KID& kid);
  // Null for a role that is not required.
  const v1::KID* find(SigType role) const;
  std::span<const Signer> signers() const { return {signers_.data(), size_}; }

 private:
  // One for each role that a signature can have.
  std::array<Signer, 4> signers_{};
  size_t size_ = 0;
};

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
