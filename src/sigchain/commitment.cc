#include "sigchain/commitment.h"

#include "core/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "sigchain/refusal.h"

namespace orvane::sigchain_utils {

v1::Entropy fresh_entropy() {
  constexpr size_t kEntropySize = 32;
  v1::Entropy entropy;
  entropy.set_value(wexabox::random::random_bytes(kEntropySize));
  return entropy;
}

v1::Commitment commit(const v1::Entropy& entropy, const Hash32& value_hash) {
  v1::Commitment commitment;
  commitment.set_value(ToString(wexabox::sha256::hmac_sha256(entropy.value(), value_hash)));
  return commitment;
}

void check_commitment(const v1::Commitment& commitment, const v1::Entropy& entropy,
                      const Hash32& value_hash, const v1::Seqno& seqno, std::string_view label) {
  if (entropy.value().empty()) {
    refuse(__func__, "empty entropy for ", label, " at seqno ", seqno.seqno());
  }
  // The same code as commit() makes, compared without building a message for it.
  const Hash32 expected = wexabox::sha256::hmac_sha256(entropy.value(), value_hash);
  if (!ConstantTimeEqual(commitment.value(), expected)) {
    // Errors reach logs and telemetry. With either the entropy or the bare hash, their readers
    // could find a name or an address by guessing.
    refuse(__func__, "invalid commitment for ", label, " at seqno ", seqno.seqno(), ": ",
           hexEncode(commitment.value()), " != commit(<hidden>, <hidden>)");
  }
}

}  // namespace orvane::sigchain_utils
