#pragma once

#include <variant>

#include "keys/entity_key.h"
#include "keys/secret_key_seed.h"
#include "proto/orvaned/v1/key_boxes.pb.h"

namespace orvane {

struct KeySchedule;

// A per-user or per-group seed out of a box. It derives the key pairs that the PUK or PGK of the
// same seed would; the box's associated data tells which of the two it is.
class UnverifiedSigchainEntityKeySeed : public IUnverifiedSigchainEntityKey {
 public:
  using AssociatedData =
      std::variant<orvaned::v1::PerUserKeyDeviceBoxAssociatedData,
                   orvaned::v1::PerGroupKeyBoxAssociatedData, orvaned::v1::GenericSeedBoxAD>;

  // Throws ClientException if `ad` names an owner that is neither a user nor a group.
  UnverifiedSigchainEntityKeySeed(const SecretKeySeed& seed, bool is_pq, const AssociatedData& ad);

  bool IsPQ() const override { return is_pq_; }
  uint32_t Generation() const override { return seed_.Generation(); }
  Curve25519KeyPair X25519() const override;
  // Present whatever IsPQ() says.
  std::optional<wexabox::pqc::KeyPair> Kyber768() const override;

  const SecretKeySeed& Seed() const { return seed_; }

 private:
  SecretKeySeed seed_;
  bool is_pq_;
  const KeySchedule* schedule_;
};

}  // namespace orvane
