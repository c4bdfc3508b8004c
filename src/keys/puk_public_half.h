#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/chain_types.h"
#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "proto/orvaned/v1/sigchain_types.pb.h"

namespace client {
class PerUserKeyEntry;
}

namespace orvane {

// The public keys of one per-user key generation, as the user's chain advertises them.
class PUKPublicHalf {
 public:
  using EncryptionPublicKey = wexabox::encryption::asymmetric::PublicKey;

  explicit PUKPublicHalf(const client::PerUserKeyEntry& entry);

  uint32_t Generation() const { return generation_; }
  // The seqno of the link that introduced the generation.
  uint64_t GetSeqno() const { return seqno_; }
  uint64_t GetLatestSeqnoWithAccess() const { return latest_seqno_with_access_; }

  const EncryptionPublicKey& EncryptionKey() const { return encryption_; }

  bool HasEmailEncryptionKey() const { return email_encryption_.has_value(); }
  // Throws ClientException if there is none.
  const EncryptionPublicKey& EmailEncryptionKey() const;

  bool HasApplicationEncryptionKey(SigchainAppKeyIndex slot) const;
  // Throws ClientException for the EMAIL slot and std::out_of_range for one that is not there.
  const EncryptionPublicKey& ApplicationEncryptionKey(SigchainAppKeyIndex slot) const;

  // The chain carries only a hash of the Kyber768 keys, and each key is fetched when it is needed,
  // so a post-quantum generation may still lack some: ask HasPQParts. The getters throw
  // ClientException, with code 50010 for a key that has not been fetched.
  bool IsPQ() const { return is_pq_; }
  void isPQOrThrow(std::string_view operation) const;
  bool HasPQParts(orvaned::v1::PUKPQKeyType type) const;
  const wexabox::pqc::PublicKey& PQEncryptionKey() const;
  const wexabox::pqc::PublicKey& PQEmailEncryptionKey() const;
  const wexabox::pqc::PublicKey& PQApplicationEncryptionKey(SigchainAppKeyIndex slot) const;

 private:
  bool hasPQApplicationKey(SigchainAppKeyIndex slot) const;

  uint32_t generation_;
  uint64_t seqno_;
  uint64_t latest_seqno_with_access_;
  EncryptionPublicKey encryption_;
  std::optional<EncryptionPublicKey> email_encryption_;
  std::vector<EncryptionPublicKey> application_encryption_;
  std::optional<wexabox::pqc::PublicKey> pq_encryption_;
  std::optional<wexabox::pqc::PublicKey> pq_email_encryption_;
  std::vector<std::optional<wexabox::pqc::PublicKey>> pq_application_encryption_;
  bool is_pq_;
};

}  // namespace orvane
