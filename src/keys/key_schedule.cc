#include "keys/key_schedule.h"

#include "core/exceptions.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"

namespace orvane {

constexpr KeySchedule kPerUserSchedule = {
    .x25519 = labels::kKdfPerUserX25519,
    .kyber768 = labels::kKdfPerUserKyber768,
    .symmetric_key = labels::kKdfPerUserSymmetricKey,
    .randomization_seed = labels::kKdfPerUserRandomizationSeed,
    .randomization_commitment = labels::kKdfPerUserRandomizationCommitment,
    .applications = {{
        {labels::kKdfPerUserApplication0Seed, labels::kKdfPerUserApplication0X25519,
         labels::kKdfPerUserApplication0Kyber768},
        {labels::kKdfPerUserApplication1Seed, labels::kKdfPerUserApplication1X25519,
         labels::kKdfPerUserApplication1Kyber768},
        {labels::kKdfPerUserApplication2Seed, labels::kKdfPerUserApplication2X25519,
         labels::kKdfPerUserApplication2Kyber768},
        {labels::kKdfPerUserApplication3Seed, labels::kKdfPerUserApplication3X25519,
         labels::kKdfPerUserApplication3Kyber768},
    }},
    .extended_code = ExtCode::kUserKeys,
};

constexpr KeySchedule kPerGroupSchedule = {
    .x25519 = labels::kKdfPerGroupX25519,
    .kyber768 = labels::kKdfPerGroupKyber768,
    .symmetric_key = labels::kKdfPerGroupSymmetricKey,
    .randomization_seed = labels::kKdfPerGroupRandomizationSeed,
    .randomization_commitment = labels::kKdfPerGroupRandomizationCommitment,
    .applications = {{
        {labels::kKdfPerGroupApplication0Seed, labels::kKdfPerGroupApplication0X25519,
         labels::kKdfPerGroupApplication0Kyber768},
        {labels::kKdfPerGroupApplication1Seed, labels::kKdfPerGroupApplication1X25519,
         labels::kKdfPerGroupApplication1Kyber768},
        {labels::kKdfPerGroupApplication2Seed, labels::kKdfPerGroupApplication2X25519,
         labels::kKdfPerGroupApplication2Kyber768},
        {labels::kKdfPerGroupApplication3Seed, labels::kKdfPerGroupApplication3X25519,
         labels::kKdfPerGroupApplication3Kyber768},
    }},
    .extended_code = ExtCode::kGroupKeys,
};

const KeySchedule::ApplicationLabels& KeySchedule::Application(SigchainAppKeyIndex slot,
                                                               std::string_view operation) const {
  const auto index = static_cast<uint64_t>(slot);
  if (index >= applications.size()) {
    throw ClientException(
        ErrorCode::kGeneric,
        std::string(operation) + ": empty ctx for appkey=" + std::to_string(index), extended_code);
  }
  return applications[index];
}

Hash32 KeySchedule::RandomizationCommitment(const SecretKeySeedBase& seed) const {
  return CommitTo(seed.DeriveSecretKey(randomization_seed, kZeroContext), randomization_commitment);
}

SecretKeySeedBase DeriveSubSeed(const SecretKeySeedBase& parent, std::string_view label) {
  return SecretKeySeedBase(parent.DeriveSecretKey(label, kZeroContext).GetSecretKey());
}

Hash32 CommitTo(const SecretKey& randomization_key, std::string_view label) {
  return wexabox::sha256::hmac_sha256(randomization_key.GetSecretKey().bytes(), label);
}

}  // namespace orvane
