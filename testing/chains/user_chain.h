// A user's chain, written by the real makers and boxers, with all that a server would keep of it.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "keys/device_key.h"
#include "sigchain/puk_boxer.h"
#include "sigchain/user_builder.h"
#include "sigchain/user_link_maker.h"
#include "testing/chains/server_links.h"

namespace orvane::test {

// A device with a fresh id and key.
struct ChainDevice {
  explicit ChainDevice(std::string name, DeviceType type = DeviceType::DESKTOP, bool pq = false);

  // A worker context that carries the key.
  ContextPtr Ctx() const;
  v1::KID SigningKID() const;

  DeviceInfo info;
  OVDeviceID id;
  DeviceKey key;
};

using Signatures = std::vector<std::pair<SigType, DeviceKey>>;

// Signs any inner link as the link that follows `state`, with none of the makers' checks.
template <typename Inner>
v1::LinkGeneric SignedLink(const IChainState& state, LinkType type, const Inner& inner,
                           const Signatures& signers, const v1::LinkPreimages& preimages = {}) {
  v1::LinkGeneric link = UnsignedLink(state, type, inner, preimages, /*time=*/1);
  for (const auto& [role, key] : signers) {
    user_sigchain_maker::add_signature(link.outer(), key, role, *link.mutable_link_signatures());
  }
  return link;
}

// A device, new to the chain, that adds itself under a name of its own with a new per-user key, as
// the server can do with a key that it made. With none of the makers' checks, and so without their
// copy of the state: what a chain of thousands of such links needs.
v1::LinkGeneric SelfAddedDeviceLink(const IChainState& state, const ChainDevice& device);

// Each action adds one link, with a new per-user key wherever the rules call for one, or throws and
// changes nothing. `admin_key` co-signs for an escrow device.
class UserChain {
 public:
  using Devices = std::vector<OVDeviceID>;
  using AdminKey = user_sigchain_maker::EscrowAdminKey;

  explicit UserChain(const std::string& uid, uint32_t cloud_id = kCommercialCloudId);

  // Whether the per-user keys made from now on are post-quantum. They are not at first.
  void UsePostQuantumKeys(bool pq) { pq_ = pq; }

  void Root(const ChainDevice& device, const std::vector<NormalEmailDetails>& emails = {},
            const std::optional<v1::AccountMemberDetails>& account = {});
  void Add(const ChainDevice& device, const Devices& revoke = {});
  void Approve(const ChainDevice& signer, const Devices& revoke = {},
               const AdminKey& admin_key = {});
  void Revoke(const ChainDevice& signer, const Devices& revoke, const AdminKey& admin_key = {});
  void RotatePUK(const ChainDevice& signer, const std::vector<uint32_t>& divulge = {},
                 const AdminKey& admin_key = {});
  // Gives `device` a new key. That of an escrow device is boxed for `admin`.
  void RotateDevice(ChainDevice& device, const UserChain* admin = nullptr,
                    const AdminKey& admin_key = {});
  // The same, to a key with a post-quantum part or without one.
  void RotateDeviceWithPQ(ChainDevice& device, bool pq);
  void Rename(const ChainDevice& device, const std::string& name);
  void AddAndApprove(const ChainDevice& approver, const ChainDevice& device,
                     const Devices& revoke = {}, const UserChain* admin = nullptr);
  void SetLockdown(const ChainDevice& signer, bool enabled);
  // For links made elsewhere, such as the server's.
  void Append(const v1::LinkGeneric& link);

  // What the holder of `keys` learns by verifying the whole chain and opening the boxes that it
  // can.
  // The chain as read with `keys`, without the boxes of generation `without` where it is given.
  user_sigchain::State LoadWith(const std::vector<DeviceKey>& keys,
                                std::optional<uint32_t> without = {}) const;

  const UserID& uid() const { return uid_; }
  // Holds the seed of every generation that was made here, as no single device might.
  const user_sigchain::State& state() const { return state_; }
  const FetchedLinks& links() const { return links_; }
  // Seed boxes, and the boxes of escrow device keys.
  const std::vector<v1::UserKeyBox>& boxes() const { return boxes_; }
  const std::vector<v1::PerUserKeyPQPart>& pq_parts() const { return pq_parts_; }
  const std::vector<v1::Kyber768PublicKey>& device_pq_keys() const { return device_pq_keys_; }

 private:
  user_sigchain_maker::LinkAuthor as(const ChainDevice& device) const { return {uid_, device.id}; }
  std::optional<PUK> nextKeyIfDue(const ChainDevice& signer, LinkType type,
                                  const Devices& revoke) const;
  void rotateDevice(ChainDevice& device, const DeviceKey& new_key, const UserChain* admin,
                    const AdminKey& admin_key);
  template <typename Inner>
  void post(const user_sigchain_maker::LinkParts<Inner>& parts, const std::optional<PUK>& puk = {},
            const PUKBoxer::Boxes& boxes = {});

  UserID uid_;
  uint32_t cloud_id_;
  bool pq_ = false;
  user_sigchain::State state_;
  FetchedLinks links_;
  std::vector<v1::UserKeyBox> boxes_;
  std::vector<v1::PerUserKeyPQPart> pq_parts_;
  std::vector<v1::Kyber768PublicKey> device_pq_keys_;
};

}  // namespace orvane::test
