#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keys/mail/address.h"
#include "keys/mail/keys_provider.h"
#include "keys/mail/public_keys.h"
#include "orvane/identity.h"
#include "orvane/mail_types.h"
#include "proto/email_crypto/mail_entity.pb.h"

namespace orvane::wmail {

// UNKNOWN for a number that names no entity type.
EntityType parse_entity_type(uint32_t value);

// Whether nobody but the entity's own devices holds its keys.
bool entity_is_e2ee(EntityType type);

// The id of an entity that has no sigchain and is known by its address alone.
email_crypto::EntityID make_entity_id(const NormalizedWmailAddress& email, EntityType type);

// Anything that mail can be addressed to, signed by or boxed for, with its latest public keys.
// A value; copies share the read-only keys provider.
//
// The constructors throw ClientException unless the keys fit together and fit the entity's type.
// An entity without keys is always valid.
class EmailEntity {
 public:
  EmailEntity(const EmailKeysProviderPtr& keys_provider, NormalizedWmailAddress email,
              email_crypto::EntityID id, std::optional<EmailX25519PublicKey> encryption_key,
              std::optional<EmailKyber768PublicKey> pqc_encryption_key,
              std::optional<uint64_t> seqno, std::string adn,
              std::optional<FingerprintAndCtime> fingerprint, bool is_delegate);
  EmailEntity(NormalizedWmailAddress email, email_crypto::EntityID id,
              std::optional<EmailX25519PublicKey> encryption_key,
              std::optional<EmailKyber768PublicKey> pqc_encryption_key,
              std::vector<DeviceSigningPublicKey> signing_keys, std::optional<uint64_t> seqno,
              std::string adn, std::optional<FingerprintAndCtime> fingerprint, bool is_delegate);
  // With the id as parseEntityID reads it.
  EmailEntity(NormalizedWmailAddress email, const std::string& id_hex,
              std::optional<EmailX25519PublicKey> encryption_key,
              std::optional<EmailKyber768PublicKey> pqc_encryption_key,
              std::vector<DeviceSigningPublicKey> signing_keys, std::optional<uint64_t> seqno,
              std::string adn, std::optional<FingerprintAndCtime> fingerprint, bool is_delegate);

  EmailEntity(const EmailEntity&) = default;
  EmailEntity(EmailEntity&&) = default;
  EmailEntity& operator=(const EmailEntity&) = default;
  EmailEntity& operator=(EmailEntity&&) = default;
  virtual ~EmailEntity() = default;

  // Entities without a sigchain. They keep the public keys of the seed, not the seed.
  static EmailEntity ExternalPlaintextEntity(const NormalizedWmailAddress& email,
                                             const SecretKeySeedBase& seed);
  static EmailEntity PlaintextGroupEntity(const NormalizedWmailAddress& email,
                                          const SecretKeySeedBase& seed);
  static EmailEntity PreprovisionEntity(const NormalizedWmailAddress& email,
                                        const SecretKeySeedBase& seed);
  static EmailEntity PasswordEntity(const NormalizedWmailAddress& email,
                                    const SecretKeySeedBase& seed);
  // These two have no keys.
  static EmailEntity DraftEntity(const NormalizedWmailAddress& email);
  static EmailEntity VirtualEntity(const NormalizedWmailAddress& email);

  const email_crypto::EntityID& get_entity_id() const { return id_; }
  EntityType get_entity_type() const;
  const NormalizedWmailAddress& get_normalized_address() const { return email_; }
  std::string get_email_address() const { return email_.str(); }
  // Leaves the id as it is.
  void set_email(const std::string& email) { email_ = NormalizedWmailAddress(email); }
  // The account domain name; empty if there is none.
  const std::string& get_adn() const { return adn_; }
  bool is_delegate() const { return is_delegate_; }

  // Each of these three getters throws ClientException if there is no such value. The seqno is
  // that of the user's chain when the entity was read from it.
  bool has_seqno() const { return seqno_.has_value(); }
  uint64_t get_seqno() const;
  bool has_encryption_key() const { return encryption_key_.has_value(); }
  const EmailX25519PublicKey& get_latest_encryption_key() const;
  bool has_pqc_encryption_key() const { return pqc_encryption_key_.has_value(); }
  const EmailKyber768PublicKey& get_latest_pqc_encryption_key() const;

  // Without a fingerprint, the getters return "" and 0.
  bool has_fingerprint() const { return fingerprint_.has_value(); }
  std::string get_fingerprint() const { return fingerprint_ ? fingerprint_->fingerprint : ""; }
  int64_t get_fingerprint_time() const { return fingerprint_ ? fingerprint_->ctime : 0; }

  // Throws KeyAccessError if there is no such key, and ClientException if it falls short of
  // `requirement`.
  DeviceSigningPublicKey get_signing_key_by_kid(const email_crypto::SigningKID& kid,
                                                SignerRequirement requirement) const;

  // Identity is address and id; keys do not count. The order is that of the addresses alone.
  bool equals(const email_crypto::EntityID& id) const;
  bool equals(const NormalizedWmailAddress& email, const email_crypto::EntityID& id) const;
  bool operator==(const EmailEntity& other) const { return equals(other.email_, other.id_); }
  bool operator<(const EmailEntity& other) const { return email_ < other.email_; }

  std::string printf() const;
  // Leaves the address out.
  std::string printf_short() const;

 protected:
  const IEmailKeysProvider& keys_provider() const { return *keys_provider_; }

 private:
  void sanity_check_creation() const;
  std::string generationText() const;

  EmailKeysProviderPtr keys_provider_;
  NormalizedWmailAddress email_;
  email_crypto::EntityID id_;
  std::optional<EmailX25519PublicKey> encryption_key_;
  std::optional<EmailKyber768PublicKey> pqc_encryption_key_;
  std::optional<uint64_t> seqno_;
  std::string adn_;
  std::optional<FingerprintAndCtime> fingerprint_;
  bool is_delegate_;
};

}  // namespace orvane::wmail

namespace orvane {

std::string to_string(const email_crypto::EntityID& id);

}  // namespace orvane
