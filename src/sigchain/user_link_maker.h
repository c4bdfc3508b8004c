// Making the links that this device adds to a user's chain.
//
// A maker builds and signs the link that follows `state`, and has the verifier apply it to a copy
// of that state: a link that would be refused is never handed out. Nothing is posted or stored.
// Unless a maker takes its signer as an argument, the device key of `ctx` signs.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "keys/device_key.h"
#include "keys/key_advertisements.h"
#include "keys/mail/email_details.h"
#include "orvane/device.h"
#include "orvane/ids.h"
#include "sigchain/link_parts.h"
#include "sigchain/user_state.h"

namespace orvane::user_sigchain_maker {

// The signed-in user and this device.
struct LinkAuthor {
  UserID user_id;
  OVDeviceID device_id;
};

// The administrator to whom the key of an escrow device is boxed.
struct EscrowAdminInfo {
  UserID user_id;
  uint32_t puk_generation = 0;
  v1::LinkHash tail_hash;  // of the administrator's own chain
};

// Present when the link introduces the next per-user key generation.
using NewPUK = std::optional<UserKeyAdvertisements>;
// The administrator's device key, which co-signs what an escrow device signs.
using EscrowAdminKey = std::optional<DeviceKey>;
using DevicesToRevoke = std::vector<v1::DeviceID>;

// The root is verified as a load will verify it; `verified`, where given, receives the chain that
// it starts.
RootLinkParts root(const ContextPtr& ctx, const LinkAuthor& self, uint32_t cloud_id,
                   const UserKeyAdvertisements& puk, const DeviceInfo& info,
                   const std::vector<NormalEmailDetails>& emails,
                   const std::optional<v1::AccountMemberDetails>& account,
                   std::unique_ptr<user_sigchain::State>* verified = nullptr);

// A new device introduces itself. The short form adds this device.
DeviceAddLinkParts device_add(const OVDeviceID& new_id, const DeviceKey& new_key,
                              const user_sigchain::State& state, const NewPUK& puk,
                              const DeviceInfo& info, const DevicesToRevoke& to_revoke);
DeviceAddLinkParts device_add(const ContextPtr& ctx, const LinkAuthor& self,
                              const user_sigchain::State& state, const NewPUK& puk,
                              const DeviceInfo& info, const DevicesToRevoke& to_revoke);

// Approves every device that is newer than `signer` and not in `to_revoke`. The one link that a
// user's escrow administrator may make as themselves.
DeviceApproveLinkParts device_approve(const LinkAuthor& self, const user_sigchain::State& state,
                                      const DeviceKey& signer, const DevicesToRevoke& to_revoke,
                                      const NewPUK& puk, const EscrowAdminKey& admin_key);

DeviceRevokeLinkParts device_revoke(const LinkAuthor& self, const user_sigchain::State& state,
                                    const DeviceKey& signer, const DevicesToRevoke& to_revoke,
                                    const NewPUK& puk, const EscrowAdminKey& admin_key);

// This device replaces its key with `new_key`.
DeviceRotateLinkParts device_rotate(const ContextPtr& ctx, const LinkAuthor& self,
                                    const user_sigchain::State& state, const DeviceKey& new_key,
                                    const NewPUK& puk, const std::optional<EscrowAdminInfo>& admin,
                                    const EscrowAdminKey& admin_key);

DeviceRenameLinkParts device_rename(const ContextPtr& ctx, const user_sigchain::State& state,
                                    const std::string& new_name);

// This device adds one whose key it holds: a backup key or, with `admin`, an escrow device.
DeviceAddAndApproveLinkParts device_add_and_approve(const ContextPtr& ctx, const OVDeviceID& new_id,
                                                    const DeviceKey& new_key,
                                                    const user_sigchain::State& state,
                                                    const NewPUK& puk, const DeviceInfo& info,
                                                    const DevicesToRevoke& to_revoke,
                                                    const std::optional<EscrowAdminInfo>& admin);

SetLockdownLinkParts set_lockdown(const ContextPtr& ctx, const LinkAuthor& self,
                                  const user_sigchain::State& state, bool enabled);

// `divulge` lists the older generations that are being handed to someone else; this device must be
// able to read them.
PUKRotateLinkParts puk_rotate(const ContextPtr& ctx, const LinkAuthor& self,
                              const user_sigchain::State& state, const UserKeyAdvertisements& puk,
                              const std::vector<uint32_t>& divulge,
                              const EscrowAdminKey& admin_key);

// Writes the header of a user link and gives it its first signature.
void fill_outer_link_and_sig(const v1::LinkHash* prev, uint64_t seqno, LinkType type,
                             const Hash32& body, const DeviceKey& signer, SigType role,
                             v1::OuterLink& outer, v1::LinkSignatures& signatures);
void add_signature(const v1::OuterLink& outer, const DeviceKey& signer, SigType role,
                   v1::LinkSignatures& signatures);

}  // namespace orvane::user_sigchain_maker
