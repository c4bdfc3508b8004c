// The public values that a link announces for a new key generation. Application keys are listed
// in slot order.

#pragma once

#include <optional>
#include <vector>

#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "platform/bytes.h"

namespace orvane {

class PGK;
class PUK;

struct UserKeyAdvertisements {
  // Derives every part that the key has.
  explicit UserKeyAdvertisements(const PUK& puk);

  wexabox::encryption::asymmetric::PublicKey encryption;
  std::optional<wexabox::encryption::asymmetric::PublicKey> email_encryption;
  std::optional<Hash32> email_randomization_commitment;
  std::optional<Hash32> randomization_commitment;
  std::vector<wexabox::encryption::asymmetric::PublicKey> application_encryption;
  std::optional<wexabox::pqc::PublicKey> pq_encryption;
  std::optional<wexabox::pqc::PublicKey> pq_email_encryption;
  std::vector<wexabox::pqc::PublicKey> pq_application_encryption;
};

struct GroupKeyAdvertisements {
  explicit GroupKeyAdvertisements(const PGK& pgk);
  GroupKeyAdvertisements(
      const wexabox::encryption::asymmetric::PublicKey& encryption,
      const Hash32& randomization_commitment,
      std::vector<wexabox::encryption::asymmetric::PublicKey> application_encryption);

  wexabox::encryption::asymmetric::PublicKey encryption;
  Hash32 randomization_commitment;
  std::vector<wexabox::encryption::asymmetric::PublicKey> application_encryption;
};

}  // namespace orvane
