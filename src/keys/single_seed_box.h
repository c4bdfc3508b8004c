// The boxes that carry one secret to one key: a per-user seed to a device, an escrow device key to
// an administrator, a per-group seed to a member. All three have the same two versions.
//
// Version 1 is sealed with X25519. Version 2 adds Kyber768, and its associated data names the keys
// of both sides; the opener hashes the keys that it expects, not those that the box claims. The
// hash of the associated data is the context of the encryption.
//
// This is the machinery behind PUK, PGK, keys/escrow_box.h and keys/seed_box.h; use those.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keys/device_key.h"
#include "orvane/identity.h"
#include "proto/orvaned/v1/key_boxes.pb.h"

namespace orvane::single_seed_box {

struct Secret {
  ByteView bytes;
  bool is_pq;
};

struct Recipient {
  const wexabox::encryption::asymmetric::PublicKey& x25519;
  // Null for a version-1 box.
  const wexabox::pqc::PublicKey* kyber768;
};

struct Opener {
  const Curve25519KeyPair& x25519;
  // Null if the key has none.
  const wexabox::pqc::KeyPair* kyber768;
  // A group box must name it.
  uint32_t generation;
};

template <typename T>
const T* OrNull(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

// Each of these refuses a post-quantum secret for a classical recipient.
orvaned::v1::UserKeyBox SealForDevice(const Secret& seed, uint32_t generation,
                                      const Curve25519KeyPair& sender, const Recipient& device);
orvaned::v1::UserKeyBox SealForEscrowAdmin(const Secret& device_key, uint64_t link_seqno,
                                           const Curve25519KeyPair& sender, const Recipient& admin);
orvaned::v1::PerGroupKeyBox SealForMember(const Secret& seed, uint32_t generation,
                                          const Curve25519KeyPair& sender,
                                          const Recipient& member_key,
                                          uint32_t member_key_generation,
                                          const GroupMember& member);

// Errors are raised in the name of `operation`. Without a given sender key, that of the box is
// used.
SecretBytes OpenAsDevice(const std::string& operation, const orvaned::v1::UserKeyBox& box,
                         const DeviceKey& device_key,
                         const wexabox::encryption::asymmetric::PublicKey* sender_key);
SecretBytes OpenAsEscrowAdmin(const orvaned::v1::UserKeyBox& box, const Opener& admin,
                              const wexabox::encryption::asymmetric::PublicKey* expected_sender);
// `type_checker` is the name under which a member type without labels is refused.
SecretBytes OpenAsMember(const std::string& operation, const orvaned::v1::PerGroupKeyBox& box,
                         const Opener& member, GroupMemberType member_type,
                         const std::string& type_checker);

}  // namespace orvane::single_seed_box
