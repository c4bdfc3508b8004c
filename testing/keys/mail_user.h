#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/mail/entity_with_secrets.h"

namespace orvane::test {

// A mail user without a chain: one seed and one device, at `name`@example.com.
struct MailUser {
  MailUser(const std::string& name, bool pq)
      : address(name + "@example.com"),
        seed(SecretKeySeedBase::KeyGen(), 1,
             pq ? wmail::KeyType::PER_USER_EMAIL_PQC_SEED : wmail::KeyType::PER_USER_EMAIL_SEED),
        device(OVDeviceID(name + "'s laptop"), 1, SigningKeyPair::KeyGen(),
               wmail::KeyValidity::CURRENT_KEY),
        entity(address, IdOf(name), seed.PublicKey(),
               pq ? std::optional(seed.Kyber768PublicKey()) : std::nullopt, {seed}, device,
               {device.to_public_key()}, /*seqno=*/7, "example.com", /*fingerprint=*/std::nullopt,
               /*divulged=*/{}) {}

  // As others find the user later on, when the address or the device's key may have changed.
  wmail::EmailEntity FoundLater(const NormalizedWmailAddress& now_at,
                                wmail::KeyValidity validity) const {
    const wmail::DeviceSigningPublicKey key(device.to_public_key().get_ov_device_id(), 1,
                                            device.get_keypair().PublicKey(), validity);
    return wmail::EmailEntity(now_at, entity.get_entity_id(), std::nullopt, std::nullopt, {key},
                              /*seqno=*/8, "", /*fingerprint=*/std::nullopt, /*is_delegate=*/false);
  }

  static email_crypto::EntityID IdOf(const std::string& name) {
    email_crypto::EntityID id;
    id.set_id(name);
    id.set_type(static_cast<uint32_t>(wmail::EntityType::E2E_USER));
    return id;
  }

  NormalizedWmailAddress address;
  wmail::EmailSeed seed;
  wmail::DeviceSigningKeyPair device;
  wmail::EmailEntityWithSecrets entity;
};

}  // namespace orvane::test
