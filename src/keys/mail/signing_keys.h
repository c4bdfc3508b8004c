// The device keys that mail is signed with.

#pragma once

#include <cstdint>

#include "keys/signing_key.h"
#include "orvane/ids.h"

namespace email_crypto {
class SigningKID;
}

namespace orvane::wmail {

enum class KeyValidity : uint32_t {
  REVOKED_DEVICE = 0,
  // An earlier key of a device that is still active.
  ROTATED_KEY = 1,
  CURRENT_KEY = 2,
};

// The least validity that a verifier accepts.
enum class SignerRequirement : uint32_t {
  CURRENT_KEY = 0,
  ACTIVE_DEVICE = 1,
  ANY = 2,
};

class DeviceSigningPublicKey {
 public:
  DeviceSigningPublicKey(const OVDeviceID& device_id, uint32_t generation,
                         const wexabox::signing::PublicKey& key, KeyValidity validity)
      : device_id_(device_id), generation_(generation), key_(key), validity_(validity) {}

  const OVDeviceID& get_ov_device_id() const { return device_id_; }
  uint32_t get_device_generation() const { return generation_; }
  const wexabox::signing::PublicKey& get_public_key() const { return key_; }
  KeyValidity get_validity() const { return validity_; }

  email_crypto::SigningKID get_kid() const;
  bool equals(const email_crypto::SigningKID& kid) const;

  // Throws ClientException if the key's validity falls short.
  void check_satisfies_requirement(SignerRequirement requirement) const;

 private:
  OVDeviceID device_id_;
  uint32_t generation_;
  wexabox::signing::PublicKey key_;
  KeyValidity validity_;
};

class DeviceSigningKeyPair {
 public:
  DeviceSigningKeyPair(const OVDeviceID& device_id, uint32_t generation, SigningKeyPair pair,
                       KeyValidity validity)
      : public_key_(device_id, generation, pair.PublicKey(), validity), pair_(std::move(pair)) {}

  DeviceSigningPublicKey to_public_key() const { return public_key_; }
  const SigningKeyPair& get_keypair() const { return pair_; }

 private:
  DeviceSigningPublicKey public_key_;
  SigningKeyPair pair_;
};

}  // namespace orvane::wmail
