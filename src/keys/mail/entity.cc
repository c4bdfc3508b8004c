#include "keys/mail/entity.h"

#include "core/chain_types.h"
#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "keys/entity_checks.h"
#include "orvane/enum_names.h"

namespace orvane::wmail {
namespace {

bool KeyTypeSuits(KeyType key_type, EntityType entity_type) {
  switch (key_type) {
    case KeyType::PER_USER_EMAIL_SEED:
    case KeyType::PER_USER_EMAIL_PQC_SEED:
      return entity_type == EntityType::E2E_USER;
    case KeyType::PER_GROUP_EMAIL_SEED:
    case KeyType::PER_GROUP_EMAIL_PQC_SEED:
      return entity_type == EntityType::E2E_GROUP;
    case KeyType::EXTERNAL_PLAINTEXT:
    case KeyType::EXTERNAL_PASSWORD_ENCRYPTED:
      return entity_type == EntityType::EXTERNAL || entity_type == EntityType::PLAINTEXT_GROUP ||
             entity_type == EntityType::PREPROVISION_USER;
    case KeyType::CSMS:
      return entity_type == EntityType::CSMS;
    case KeyType::SERVER_METADATA_DH_SEED:
    case KeyType::SERVER_METADATA_PQC_SEED:
      return entity_type == EntityType::SERVER_METADATA;
    default:
      return false;
  }
}

EmailEntity AddressOnlyEntity(const NormalizedWmailAddress& email, EntityType type,
                              std::optional<EmailX25519PublicKey> key = std::nullopt,
                              std::optional<EmailKyber768PublicKey> pqc_key = std::nullopt,
                              std::optional<uint64_t> seqno = std::nullopt) {
  return EmailEntity(email, make_entity_id(email, type), std::move(key), std::move(pqc_key),
                     /*signing_keys=*/{}, seqno, /*adn=*/"", /*fingerprint=*/std::nullopt,
                     /*is_delegate=*/false);
}

}  // namespace

EntityType parse_entity_type(uint32_t value) {
  return detail::EnumOrZero(value, EntityType::PREPROVISION_USER);
}

bool entity_is_e2ee(EntityType type) {
  return type == EntityType::E2E_USER || type == EntityType::E2E_GROUP;
}

email_crypto::EntityID make_entity_id(const NormalizedWmailAddress& email, EntityType type) {
  email_crypto::EntityID id;
  id.set_id(email.str());
  id.set_type(static_cast<uint32_t>(type));
  return id;
}

EmailEntity::EmailEntity(const EmailKeysProviderPtr& keys_provider, NormalizedWmailAddress email,
                         email_crypto::EntityID id,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::optional<uint64_t> seqno, std::string adn,
                         std::optional<FingerprintAndCtime> fingerprint, bool is_delegate)
    : keys_provider_(keys_provider),
      email_(std::move(email)),
      id_(std::move(id)),
      encryption_key_(std::move(encryption_key)),
      pqc_encryption_key_(std::move(pqc_encryption_key)),
      seqno_(seqno),
      adn_(std::move(adn)),
      fingerprint_(std::move(fingerprint)),
      is_delegate_(is_delegate) {
  sanity_check_creation();
}

EmailEntity::EmailEntity(NormalizedWmailAddress email, email_crypto::EntityID id,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::vector<DeviceSigningPublicKey> signing_keys,
                         std::optional<uint64_t> seqno, std::string adn,
                         std::optional<FingerprintAndCtime> fingerprint, bool is_delegate)
    : EmailEntity(std::make_shared<StaticEmailKeysProvider>(std::move(signing_keys)),
                  std::move(email), std::move(id), std::move(encryption_key),
                  std::move(pqc_encryption_key), seqno, std::move(adn), std::move(fingerprint),
                  is_delegate) {}

EmailEntity::EmailEntity(NormalizedWmailAddress email, const std::string& id_hex,
                         std::optional<EmailX25519PublicKey> encryption_key,
                         std::optional<EmailKyber768PublicKey> pqc_encryption_key,
                         std::vector<DeviceSigningPublicKey> signing_keys,
                         std::optional<uint64_t> seqno, std::string adn,
                         std::optional<FingerprintAndCtime> fingerprint, bool is_delegate)
    : EmailEntity(std::move(email), parseEntityID(id_hex), std::move(encryption_key),
                  std::move(pqc_encryption_key), std::move(signing_keys), seqno, std::move(adn),
                  std::move(fingerprint), is_delegate) {}

void EmailEntity::sanity_check_creation() const {
  CheckEntityKeysAgree(encryption_key_, pqc_encryption_key_);
  if (!encryption_key_) return;
  const KeyType key_type = parse_key_type(encryption_key_->get_kid().key_type());
  if (!KeyTypeSuits(key_type, get_entity_type())) {
    OV_THROW(kGeneric, kEmailEntity, "invalid key type ", key_type, " for ", printf());
  }
}

EmailEntity EmailEntity::ExternalPlaintextEntity(const NormalizedWmailAddress& email,
                                                 const SecretKeySeedBase& seed) {
  return AddressOnlyEntity(email, EntityType::EXTERNAL, EmailSeed::PlaintextSeed(seed).PublicKey());
}

EmailEntity EmailEntity::PlaintextGroupEntity(const NormalizedWmailAddress& email,
                                              const SecretKeySeedBase& seed) {
  return AddressOnlyEntity(email, EntityType::PLAINTEXT_GROUP,
                           EmailSeed::PlaintextSeed(seed).PublicKey());
}

EmailEntity EmailEntity::PreprovisionEntity(const NormalizedWmailAddress& email,
                                            const SecretKeySeedBase& seed) {
  return AddressOnlyEntity(email, EntityType::PREPROVISION_USER,
                           EmailSeed::PlaintextSeed(seed).PublicKey(), std::nullopt, /*seqno=*/0);
}

EmailEntity EmailEntity::PasswordEntity(const NormalizedWmailAddress& email,
                                        const SecretKeySeedBase& seed) {
  const EmailSeed password_seed = EmailSeed::PasswordSeed(seed);
  return AddressOnlyEntity(email, EntityType::EXTERNAL, password_seed.PublicKey(),
                           password_seed.Kyber768PublicKey());
}

EmailEntity EmailEntity::DraftEntity(const NormalizedWmailAddress& email) {
  return AddressOnlyEntity(email, EntityType::UNKNOWN);
}

EmailEntity EmailEntity::VirtualEntity(const NormalizedWmailAddress& email) {
  return AddressOnlyEntity(email, EntityType::VIRTUAL_USER);
}

EntityType EmailEntity::get_entity_type() const { return parse_entity_type(id_.type()); }

uint64_t EmailEntity::get_seqno() const {
  if (!seqno_) OV_THROW(kGeneric, kEmailEntity, "seqno not set");
  return *seqno_;
}

const EmailX25519PublicKey& EmailEntity::get_latest_encryption_key() const {
  if (!encryption_key_) OV_THROW(kGeneric, kEmailEntity, "encryption key not set");
  return *encryption_key_;
}

const EmailKyber768PublicKey& EmailEntity::get_latest_pqc_encryption_key() const {
  if (!pqc_encryption_key_) OV_THROW(kGeneric, kEmailEntity, "pqc encryption key not set");
  return *pqc_encryption_key_;
}

DeviceSigningPublicKey EmailEntity::get_signing_key_by_kid(const email_crypto::SigningKID& kid,
                                                           SignerRequirement requirement) const {
  const std::optional<DeviceSigningPublicKey> key = keys_provider_->get_signing_key_by_kid(kid);
  if (!key) {
    throw KeyAccessError(ErrorCode::kGeneric,
                         StrCat("signing key not found for device_id=", hexEncode(kid.device_id()),
                                ", gen=", kid.kid().key_generation(), " in entity ", email_.str()));
  }
  key->check_satisfies_requirement(requirement);
  return *key;
}

bool EmailEntity::equals(const email_crypto::EntityID& id) const {
  return woofSha256(id_) == woofSha256(id);
}

bool EmailEntity::equals(const NormalizedWmailAddress& email,
                         const email_crypto::EntityID& id) const {
  return email_ == email && equals(id);
}

std::string EmailEntity::printf() const {
  return StrCat("EmailEntity[", email_.str(), ", id=", id_.id(), ", cloud=", id_.cloud_id().id(),
                ", type=", get_entity_type(), ", gen=", generationText(), "]");
}

std::string EmailEntity::printf_short() const {
  return StrCat("<", hexEncode(id_.id()).substr(0, 5), "|", generationText(), ">");
}

std::string EmailEntity::generationText() const {
  return encryption_key_ ? std::to_string(encryption_key_->get_generation()) : "<none>";
}

}  // namespace orvane::wmail

namespace orvane {

std::string to_string(const email_crypto::EntityID& id) {
  return StrCat("EntityID(id=", id.id(), ", cloud_id=", cloud_id_to_string(id.cloud_id().id()),
                ", type=", wmail::parse_entity_type(id.type()), ")");
}

}  // namespace orvane
