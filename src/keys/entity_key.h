// The interfaces through which boxing and unboxing treat the keys of users, groups and devices
// alike. Every implementation is an immutable value.

#pragma once

#include <cstdint>
#include <gsl/pointers>
#include <optional>
#include <vector>

#include "crypto/pqc.h"
#include "keys/curve25519_key_pair.h"
#include "platform/bytes.h"

namespace orvaned::v1 {
class MultiSeedBox;
}

namespace orvane {

struct SigchainKeyEntity;

// A key that can open a box.
class ISigchainEntityKeyForUnboxing {
 public:
  virtual ~ISigchainEntityKeyForUnboxing() = default;

  virtual bool IsPQ() const = 0;
  virtual uint32_t Generation() const = 0;
  virtual Curve25519KeyPair X25519() const = 0;
  virtual std::optional<wexabox::pqc::KeyPair> Kyber768() const = 0;
};

// A key that its holder trusts, and so may pass on.
class IVerifiedSigchainEntityKey : public virtual ISigchainEntityKeyForUnboxing {
 public:
  // What a box carries for this key.
  virtual SecretBytes SerializeSecret() const = 0;

  // Seals any number of generations of `seed_owner` for one recipient key, in a post-quantum box
  // that UnboxFrom (keys/seed_box.h) opens. Throws ClientException if two share a generation.
  static orvaned::v1::MultiSeedBox Box(
      std::vector<gsl::not_null<const IVerifiedSigchainEntityKey*>> keys,
      const SigchainKeyEntity& seed_owner, const SigchainKeyEntity& sender,
      const SigchainKeyEntity& recipient, const Curve25519KeyPair& sender_pair,
      const wexabox::encryption::asymmetric::PublicKey& recipient_key,
      const wexabox::pqc::PublicKey& recipient_pq_key, uint32_t recipient_key_generation);
};

// A key out of a box. Anyone can seal a box: compare the key with what its owner's chain advertises
// before using it for anything but opening further boxes.
class IUnverifiedSigchainEntityKey : public virtual ISigchainEntityKeyForUnboxing {};

}  // namespace orvane
