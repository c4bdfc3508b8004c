#include "keys/mail/seed.h"

#include <mutex>
#include <optional>

#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "proto/email_crypto/mail_entity.pb.h"

namespace orvane::wmail {
namespace {

using enum KeyType;

constexpr uint32_t kOnlyGeneration = 1;

std::string_view X25519Label(KeyType type) {
  const bool per_group = type == PER_GROUP_EMAIL_SEED || type == PER_GROUP_EMAIL_PQC_SEED;
  return per_group ? labels::kKdfPerGroupApplication0X25519 : labels::kKdfPerUserEmailX25519;
}

std::string_view Kyber768Label(KeyType type) {
  switch (type) {
    case EXTERNAL_PASSWORD_ENCRYPTED:
    case CSMS:
    case PER_USER_EMAIL_PQC_SEED:
    case SERVER_METADATA_PQC_SEED:
      return labels::kKdfPerUserEmailKyber768;
    case PER_GROUP_EMAIL_PQC_SEED:
      return labels::kKdfPerGroupApplication0Kyber768;
    default:
      throw KeyAccessError(ErrorCode::kGeneric,
                           "unhandled key type for PQCKeypair generation " + to_string(type));
  }
}

}  // namespace

// Guarded by a mutex rather than std::call_once: a derivation may throw, and a once flag whose
// callable threw is not reliably left ready for another try (under the thread sanitizer the next
// call waits for ever).
struct EmailSeed::DerivedPairs {
  std::mutex mutex;
  std::optional<Curve25519KeyPair> x25519;
  std::optional<wexabox::pqc::KeyPair> kyber768;
};

EmailSeed::EmailSeed(const SecretKeySeedBase& seed, uint32_t generation, KeyType type)
    : SeedOrError(seed),
      generation_(generation),
      type_(type),
      derived_(std::make_shared<DerivedPairs>()) {}

EmailSeed::EmailSeed(const KeyAccessError& error, uint32_t generation, KeyType type)
    : SeedOrError(error),
      generation_(generation),
      type_(type),
      derived_(std::make_shared<DerivedPairs>()) {}

EmailSeed EmailSeed::PlaintextSeed(const SecretKeySeedBase& seed) {
  return EmailSeed(seed, kOnlyGeneration, EXTERNAL_PLAINTEXT);
}

EmailSeed EmailSeed::PasswordSeed(const SecretKeySeedBase& seed) {
  return EmailSeed(seed, kOnlyGeneration, EXTERNAL_PASSWORD_ENCRYPTED);
}

email_crypto::EmailKID EmailSeed::get_kid() const { return make_kid(type_, generation_); }

bool EmailSeed::equals(const email_crypto::EmailKID& kid) const {
  return woofSha256(get_kid()) == woofSha256(kid);
}

bool EmailSeed::is_pqc_seed() const {
  return type_ == EXTERNAL_PASSWORD_ENCRYPTED || type_ == CSMS ||
         type_ == PER_USER_EMAIL_PQC_SEED || type_ == PER_GROUP_EMAIL_PQC_SEED;
}

// A derivation that throws leaves nothing behind, and the next call tries again.
Curve25519KeyPair EmailSeed::X25519() const {
  const std::lock_guard lock(derived_->mutex);
  auto& pair = derived_->x25519;
  if (!pair) {
    pair.emplace(get_seed_or_throw().DeriveEncryptionKeyPair(X25519Label(type_), kZeroContext));
  }
  return *pair;
}

EmailX25519PublicKey EmailSeed::PublicKey() const {
  return {X25519().PublicKey(), generation_, type_};
}

wexabox::pqc::KeyPair EmailSeed::Kyber768() const {
  const std::lock_guard lock(derived_->mutex);
  auto& pair = derived_->kyber768;
  if (!pair) {
    pair.emplace(get_seed_or_throw().DerivePQCKeyPair(Kyber768Label(type_), kZeroContext));
  }
  return *pair;
}

EmailKyber768PublicKey EmailSeed::Kyber768PublicKey() const {
  return {Kyber768().public_key, generation_, type_};
}

SecretKey EmailSeed::derive_symmetric_key(std::string_view label) const {
  return get_seed_or_throw().DeriveSecretKey(label, kZeroContext);
}

SecretKey EmailSeed::derive_randomization_key() const {
  if (type_ != PER_USER_EMAIL_SEED && type_ != PER_USER_EMAIL_PQC_SEED) {
    throw KeyAccessError(ErrorCode::kGeneric,
                         StrCat("given key type ", type_, " does not have a randomization key"));
  }
  return derive_symmetric_key(labels::kKdfPerUserEmailRandomizationSeed);
}

email_crypto::EmailSeed EmailSeed::Serialize() const {
  email_crypto::EmailSeed message;
  message.set_seed(ToString(get_seed_or_throw().SeedBytes()));
  *message.mutable_kid() = get_kid();
  return message;
}

}  // namespace orvane::wmail
