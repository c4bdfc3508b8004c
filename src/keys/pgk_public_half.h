#pragma once

#include <cstdint>
#include <vector>

#include "core/chain_types.h"
#include "crypto/asymmetric.h"

namespace client {
class PerGroupKeyEntry;
}

namespace orvane {

// The public keys of one per-group key generation. Groups advertise no post-quantum keys.
class PGKPublicHalf {
 public:
  using EncryptionPublicKey = wexabox::encryption::asymmetric::PublicKey;

  PGKPublicHalf(uint32_t generation, const client::PerGroupKeyEntry& entry);

  uint32_t Generation() const { return generation_; }
  uint64_t GetSeqno() const { return seqno_; }
  const EncryptionPublicKey& EncryptionKey() const { return encryption_; }

  bool HasApplicationEncryptionKey(SigchainAppKeyIndex slot) const;
  // These throw std::out_of_range for a slot that is not there.
  const EncryptionPublicKey& ApplicationEncryptionKey(SigchainAppKeyIndex slot) const;
  const EncryptionPublicKey& EmailEncryptionKey() const;

 private:
  uint32_t generation_;
  uint64_t seqno_;
  EncryptionPublicKey encryption_;
  std::vector<EncryptionPublicKey> application_encryption_;
};

}  // namespace orvane
