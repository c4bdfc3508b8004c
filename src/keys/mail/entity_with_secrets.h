#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keys/mail/entity.h"

namespace orvane::wmail {

// A mail entity with what it takes to open its boxes and, given a current signing key, to sign in
// its name. The constructors also throw KeyAccessError if that key is not among the entity's own.
class EmailEntityWithSecrets : public EmailEntity {
 public:
  EmailEntityWithSecrets(const EmailKeysProviderPtr& keys_provider, NormalizedWmailAddress email,
                         email_crypto::EntityID id,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::optional<DeviceSigningKeyPair> current_signing_key, uint64_t seqno,
                         std::string adn, std::optional<FingerprintAndCtime> fingerprint);
  EmailEntityWithSecrets(NormalizedWmailAddress email, email_crypto::EntityID id,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::vector<EmailSeed> seeds,
                         std::optional<DeviceSigningKeyPair> current_signing_key,
                         std::vector<DeviceSigningPublicKey> signing_keys, uint64_t seqno,
                         std::string adn, std::optional<FingerprintAndCtime> fingerprint,
                         orvaned::v1::KeyGenerationBatch divulged);
  // With the id as parseEntityID reads it.
  EmailEntityWithSecrets(NormalizedWmailAddress email, const std::string& id_hex,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::vector<EmailSeed> seeds,
                         std::optional<DeviceSigningKeyPair> current_signing_key,
                         std::vector<DeviceSigningPublicKey> signing_keys, uint64_t seqno,
                         std::string adn, std::optional<FingerprintAndCtime> fingerprint,
                         orvaned::v1::KeyGenerationBatch divulged);

  // The message holds address, id and the readable seeds, in the clear, and nothing else.
  explicit EmailEntityWithSecrets(const email_crypto::EmailEntityWithSecrets& message);
  email_crypto::EmailEntityWithSecrets Serialize() const;

  // The counterparts of EmailEntity's factories, which keep the seed.
  static EmailEntityWithSecrets ExternalPlaintextEntity(const NormalizedWmailAddress& email,
                                                        const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PlaintextGroupEntity(const NormalizedWmailAddress& email,
                                                     const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PreprovisionEntity(const NormalizedWmailAddress& email,
                                                   const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets PasswordEntity(const NormalizedWmailAddress& email,
                                               const SecretKeySeedBase& seed);

  // Entities at the deployment's reserved addresses, whose seed is also their signing key. CSMS has
  // a primary address and one in a service subdomain.
  static EmailEntityWithSecrets CSMSEntity(const std::string& seed_hex, uint32_t generation,
                                           bool primary_address);
  static EmailEntityWithSecrets EntityFromServerMetadataDHSeed(const SecretKeySeedBase& seed);
  static EmailEntityWithSecrets EntityFromServerMetadataPQCSeed(const SecretKeySeedBase& seed);

  // Throws ClientException if there is none.
  const DeviceSigningKeyPair& get_current_signing_keypair() const;

  // The seed may hold an error. Throws ClientException if there are no seeds.
  EmailSeed get_latest_seed() const;
  // A readable seed, or KeyAccessError. A classical key id also finds the post-quantum seed of its
  // generation, which derives the same X25519 key. A seed once read is kept, with the pairs that it
  // derives, for as long as the entity or a copy of it lives: a batch of items for one reader
  // derives each of its pairs once.
  EmailSeed get_seed_by_kid(const email_crypto::EmailKID& kid) const;
  bool has_key_generation(uint32_t generation) const;
  orvaned::v1::KeyGenerationBatch get_divulged_key_gens() const;

 private:
  struct ReadSeeds;

  std::optional<DeviceSigningKeyPair> current_signing_key_;
  std::shared_ptr<ReadSeeds> read_seeds_;
};

}  // namespace orvane::wmail
