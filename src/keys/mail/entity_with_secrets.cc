#include "keys/mail/entity_with_secrets.h"

#include <mutex>
#include <unordered_map>

#include "core/exceptions.h"
#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "keys/entity_checks.h"
#include "orvane/settings.h"

namespace orvane::wmail {
namespace {

SecretKeySeedBase SeedFromBytes(ByteView bytes) {
  return SecretKeySeedBase(wexabox::encryption::symmetric::SecretKey::from_string(bytes));
}

EmailKeysProviderPtr ProviderOf(const email_crypto::EmailEntityWithSecrets& message) {
  std::vector<EmailSeed> seeds;
  for (const email_crypto::EmailSeed& seed : message.seeds()) {
    seeds.emplace_back(SeedFromBytes(seed.seed()), seed.kid().key_generation(),
                       parse_key_type(seed.kid().key_type()));
  }
  return std::make_shared<StaticEmailKeysProvider>(std::vector<DeviceSigningPublicKey>(),
                                                   std::move(seeds));
}

// An entity without a sigchain, all of whose encryption keys come from one seed.
EmailEntityWithSecrets OneSeedEntity(const NormalizedWmailAddress& email, EntityType type,
                                     const EmailSeed& seed,
                                     std::optional<DeviceSigningKeyPair> signing_key = {}) {
  std::optional<EmailKyber768PublicKey> pqc_key;
  if (seed.is_pqc_seed() || seed.get_key_type() == KeyType::SERVER_METADATA_PQC_SEED) {
    pqc_key = seed.Kyber768PublicKey();
  }
  std::vector<DeviceSigningPublicKey> signing_keys;
  if (signing_key) signing_keys.push_back(signing_key->to_public_key());
  return EmailEntityWithSecrets(email, make_entity_id(email, type), seed.PublicKey(),
                                std::move(pqc_key), {seed}, std::move(signing_key),
                                std::move(signing_keys), /*seqno=*/0, /*adn=*/"",
                                /*fingerprint=*/std::nullopt, /*divulged=*/{});
}

// Its one device is named after the address, and signs with the seed itself, underived.
EmailEntityWithSecrets ServiceEntity(const std::string& address, EntityType type,
                                     const EmailSeed& seed) {
  const NormalizedWmailAddress email(address);
  const SigningKeyPair pair(
      wexabox::signing::generate_keypair_from_seed(seed.get_seed_or_throw().Seed()));
  return OneSeedEntity(email, type, seed,
                       DeviceSigningKeyPair(OVDeviceID(email.str()), seed.get_key_generation(),
                                            pair, KeyValidity::CURRENT_KEY));
}

EmailEntityWithSecrets ServerMetadataEntity(const SecretKeySeedBase& seed, KeyType key_type) {
  return ServiceEntity(GetSettings()->server_dh_entity_email, EntityType::SERVER_METADATA,
                       EmailSeed(seed, /*generation=*/0, key_type));
}

std::optional<email_crypto::EmailKID> PostQuantumCounterpart(email_crypto::EmailKID kid) {
  switch (parse_key_type(kid.key_type())) {
    case KeyType::PER_USER_EMAIL_SEED:
      kid.set_key_type(static_cast<uint32_t>(KeyType::PER_USER_EMAIL_PQC_SEED));
      return kid;
    case KeyType::PER_GROUP_EMAIL_SEED:
      kid.set_key_type(static_cast<uint32_t>(KeyType::PER_GROUP_EMAIL_PQC_SEED));
      return kid;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Entities are shared between threads. Only readable seeds are kept: one that this device cannot
// read yet is asked for again.
struct EmailEntityWithSecrets::ReadSeeds {
  std::mutex mutex;
  std::unordered_map<std::string, EmailSeed> by_kid;
};

EmailEntityWithSecrets::EmailEntityWithSecrets(
    const EmailKeysProviderPtr& keys_provider, NormalizedWmailAddress email,
    email_crypto::EntityID id, std::optional<EmailX25519PublicKey> encryption_key,
    std::optional<EmailKyber768PublicKey> pqc_encryption_key,
    std::optional<DeviceSigningKeyPair> current_signing_key, uint64_t seqno, std::string adn,
    std::optional<FingerprintAndCtime> fingerprint)
    : EmailEntity(keys_provider, std::move(email), std::move(id), std::move(encryption_key),
                  std::move(pqc_encryption_key), seqno, std::move(adn), std::move(fingerprint),
                  /*is_delegate=*/false),
      current_signing_key_(std::move(current_signing_key)),
      read_seeds_(std::make_shared<ReadSeeds>()) {
  if (current_signing_key_) {
    get_signing_key_by_kid(current_signing_key_->to_public_key().get_kid(), SignerRequirement::ANY);
  }
}

EmailEntityWithSecrets::EmailEntityWithSecrets(
    NormalizedWmailAddress email, email_crypto::EntityID id,
    std::optional<EmailX25519PublicKey> encryption_key,
    std::optional<EmailKyber768PublicKey> pqc_encryption_key, std::vector<EmailSeed> seeds,
    std::optional<DeviceSigningKeyPair> current_signing_key,
    std::vector<DeviceSigningPublicKey> signing_keys, uint64_t seqno, std::string adn,
    std::optional<FingerprintAndCtime> fingerprint, orvaned::v1::KeyGenerationBatch divulged)
    : EmailEntityWithSecrets(std::make_shared<StaticEmailKeysProvider>(
                                 std::move(signing_keys), std::move(seeds), std::move(divulged)),
                             std::move(email), std::move(id), std::move(encryption_key),
                             std::move(pqc_encryption_key), std::move(current_signing_key), seqno,
                             std::move(adn), std::move(fingerprint)) {}

EmailEntityWithSecrets::EmailEntityWithSecrets(
    NormalizedWmailAddress email, const std::string& id_hex,
    std::optional<EmailX25519PublicKey> encryption_key,
    std::optional<EmailKyber768PublicKey> pqc_encryption_key, std::vector<EmailSeed> seeds,
    std::optional<DeviceSigningKeyPair> current_signing_key,
    std::vector<DeviceSigningPublicKey> signing_keys, uint64_t seqno, std::string adn,
    std::optional<FingerprintAndCtime> fingerprint, orvaned::v1::KeyGenerationBatch divulged)
    : EmailEntityWithSecrets(std::move(email), parseEntityID(id_hex), std::move(encryption_key),
                             std::move(pqc_encryption_key), std::move(seeds),
                             std::move(current_signing_key), std::move(signing_keys), seqno,
                             std::move(adn), std::move(fingerprint), std::move(divulged)) {}

EmailEntityWithSecrets::EmailEntityWithSecrets(const email_crypto::EmailEntityWithSecrets& message)
    : EmailEntity(ProviderOf(message), NormalizedWmailAddress(message.email().email()),
                  message.id(), /*encryption_key=*/std::nullopt,
                  /*pqc_encryption_key=*/std::nullopt, /*seqno=*/std::nullopt, /*adn=*/"",
                  /*fingerprint=*/std::nullopt, /*is_delegate=*/false),
      read_seeds_(std::make_shared<ReadSeeds>()) {}

email_crypto::EmailEntityWithSecrets EmailEntityWithSecrets::Serialize() const {
  email_crypto::EmailEntityWithSecrets message;
  *message.mutable_id() = get_entity_id();
  message.mutable_email()->set_email(get_email_address());
  for (const EmailSeed& seed : keys_provider().get_valid_seeds()) {
    *message.add_seeds() = seed.Serialize();
  }
  return message;
}

EmailEntityWithSecrets EmailEntityWithSecrets::ExternalPlaintextEntity(
    const NormalizedWmailAddress& email, const SecretKeySeedBase& seed) {
  return OneSeedEntity(email, EntityType::EXTERNAL, EmailSeed::PlaintextSeed(seed));
}

EmailEntityWithSecrets EmailEntityWithSecrets::PlaintextGroupEntity(
    const NormalizedWmailAddress& email, const SecretKeySeedBase& seed) {
  return OneSeedEntity(email, EntityType::PLAINTEXT_GROUP, EmailSeed::PlaintextSeed(seed));
}

EmailEntityWithSecrets EmailEntityWithSecrets::PreprovisionEntity(
    const NormalizedWmailAddress& email, const SecretKeySeedBase& seed) {
  return OneSeedEntity(email, EntityType::PREPROVISION_USER, EmailSeed::PlaintextSeed(seed));
}

EmailEntityWithSecrets EmailEntityWithSecrets::PasswordEntity(const NormalizedWmailAddress& email,
                                                              const SecretKeySeedBase& seed) {
  return OneSeedEntity(email, EntityType::EXTERNAL, EmailSeed::PasswordSeed(seed));
}

EmailEntityWithSecrets EmailEntityWithSecrets::CSMSEntity(const std::string& seed_hex,
                                                          uint32_t generation,
                                                          bool primary_address) {
  Bytes seed = hexDecode(seed_hex);
  const ScopedWipe wipe(seed);
  const auto settings = GetSettings();
  return ServiceEntity(
      primary_address ? settings->csms_entity_email : settings->csms_service_entity_email,
      EntityType::CSMS, EmailSeed(SeedFromBytes(seed), generation, KeyType::CSMS));
}

EmailEntityWithSecrets EmailEntityWithSecrets::EntityFromServerMetadataDHSeed(
    const SecretKeySeedBase& seed) {
  return ServerMetadataEntity(seed, KeyType::SERVER_METADATA_DH_SEED);
}

EmailEntityWithSecrets EmailEntityWithSecrets::EntityFromServerMetadataPQCSeed(
    const SecretKeySeedBase& seed) {
  return ServerMetadataEntity(seed, KeyType::SERVER_METADATA_PQC_SEED);
}

const DeviceSigningKeyPair& EmailEntityWithSecrets::get_current_signing_keypair() const {
  if (!current_signing_key_) OV_THROW(kGeneric, kEmailEntity, "current signing key not found");
  return *current_signing_key_;
}

EmailSeed EmailEntityWithSecrets::get_latest_seed() const {
  const std::optional<EmailSeed> seed = keys_provider().get_latest_seed();
  if (!seed) OV_THROW(kGeneric, kEmailEntity, "Invalid EmailEntityWithSecrets, no seeds");
  return *seed;
}

EmailSeed EmailEntityWithSecrets::get_seed_by_kid(const email_crypto::EmailKID& kid) const {
  // By the hash that tells key ids apart, not by their bytes: the server may add fields that this
  // version does not know, which change the bytes and not the key, so that each item would derive
  // the pairs again.
  const std::string key = ToString(woofSha256(kid));
  {
    const std::scoped_lock lock(read_seeds_->mutex);
    if (const auto found = read_seeds_->by_kid.find(key); found != read_seeds_->by_kid.end())
      return found->second;
  }
  EmailSeed seed =
      ReadableSeedOrThrow(keys_provider().get_seed_by_kid(kid, PostQuantumCounterpart(kid)),
                          kid.key_generation(), parse_key_type(kid.key_type()));
  const std::scoped_lock lock(read_seeds_->mutex);
  return read_seeds_->by_kid.try_emplace(key, std::move(seed)).first->second;
}

bool EmailEntityWithSecrets::has_key_generation(uint32_t generation) const {
  return keys_provider().has_seed_generation(generation);
}

orvaned::v1::KeyGenerationBatch EmailEntityWithSecrets::get_divulged_key_gens() const {
  return keys_provider().get_divulged_key_gens();
}

}  // namespace orvane::wmail
