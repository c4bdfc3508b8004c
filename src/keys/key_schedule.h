// How a per-user or a per-group seed expands into keys. The two differ only in their labels.

#pragma once

#include <array>
#include <string_view>

#include "core/chain_types.h"
#include "keys/secret_key_seed.h"
#include "orvane/error_codes.h"

namespace orvane {

inline constexpr std::array kApplicationSlots = {
    SigchainAppKeyIndex::EMAIL, SigchainAppKeyIndex::VOICEMAIL, SigchainAppKeyIndex::APPLICATION_2,
    SigchainAppKeyIndex::APPLICATION_3};

struct KeySchedule {
  // An application has a seed of its own, so that it can be handed over without the other keys.
  struct ApplicationLabels {
    std::string_view seed;
    std::string_view x25519;
    std::string_view kyber768;
  };

  // Throws ClientException, in the name of `operation`, for a slot that does not exist.
  const ApplicationLabels& Application(SigchainAppKeyIndex slot, std::string_view operation) const;

  Hash32 RandomizationCommitment(const SecretKeySeedBase& seed) const;

  std::string_view x25519;
  std::string_view kyber768;
  std::string_view symmetric_key;
  std::string_view randomization_seed;
  std::string_view randomization_commitment;
  std::array<ApplicationLabels, kApplicationSlots.size()> applications;
  InternalErrorExtendedCode extended_code;
};

extern const KeySchedule kPerUserSchedule;
extern const KeySchedule kPerGroupSchedule;

// A seed that reveals nothing about its parent.
SecretKeySeedBase DeriveSubSeed(const SecretKeySeedBase& parent, std::string_view label);

// The value that a chain publishes for a randomization key.
Hash32 CommitTo(const SecretKey& randomization_key, std::string_view label);

}  // namespace orvane
