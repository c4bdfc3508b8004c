// Sigchain fingerprints: short values that change whenever one of a set of chains gets a link.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain_types.h"
#include "orvane/identity.h"
#include "platform/bytes.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

using SigchainTailHashes = std::map<ChainType, orvaned::v1::LinkHash>;

// The 32 raw bytes of a fingerprint. Throws ClientException if either argument is empty.
std::string fingerprint_hash(std::string_view label, const SigchainTailHashes& tails);
// The form shown to users: the first 18 bytes, as upper-case hex digits in groups of four.
std::string fingerprint_encode(ByteView raw);

// The tails of the chains that one kind of fingerprint covers.
class FPSigchainTails {
 public:
  FPSigchainTails() = default;
  // `label` must outlive the object. Throws ClientException unless `tails` has exactly the
  // expected chains.
  FPSigchainTails(std::string_view label, const std::vector<ChainType>& expected,
                  SigchainTailHashes tails);

  // Throws ClientException for a chain that is not covered.
  orvaned::v1::LinkHash GetHash(ChainType chain_type) const;

  // Both are empty if there are no tails.
  std::string GetRawFingerprint() const;
  std::string GetFingerprint() const;

 private:
  std::string_view label_;
  SigchainTailHashes tails_;
};

// A user's fingerprint covers the USER and the ACCOUNT chain.
class FPUserSigchainTails : public FPSigchainTails {
 public:
  explicit FPUserSigchainTails(SigchainTailHashes tails);
};

// A displayed fingerprint, with the time and the reason of its last change.
struct FingerprintAndCtimeWithReason {
  bool operator==(const FingerprintAndCtimeWithReason&) const = default;
  FingerprintAndCtime WithoutReason() const { return {fingerprint, ctime}; }

  std::string fingerprint;
  int64_t ctime = 0;
  FingerprintChangedInfo::Reason reason = FingerprintChangedInfo::Reason::NONE;
};

}  // namespace orvane
