// Hidden values. A link carries only HMAC-SHA-256(entropy, hash(value)); the value and the entropy,
// its preimage, travel beside the link to those who may see them.

#pragma once

#include <cstdint>
#include <string_view>

#include "crypto/woof_hasher.h"
#include "platform/bytes.h"
#include "sigchain/link_types.h"

namespace orvane::sigchain_utils {

v1::Entropy fresh_entropy();
v1::Commitment commit(const v1::Entropy& entropy, const Hash32& value_hash);

template <typename Preimage>
v1::Commitment commit(const Preimage& preimage) {
  return commit(preimage.entropy(), woofSha256(preimage.value()));
}

// Gives `preimage` fresh entropy and returns the commitment to its value.
template <typename Preimage>
v1::Commitment hide(Preimage& preimage) {
  *preimage.mutable_entropy() = fresh_entropy();
  return commit(preimage);
}

// `seqno` and `label` name the value in the error.
void check_commitment(const v1::Commitment& commitment, const v1::Entropy& entropy,
                      const Hash32& value_hash, const v1::Seqno& seqno, std::string_view label);

template <typename Preimage>
void check_commitment(const v1::Commitment& commitment, const Preimage& preimage,
                      const v1::Seqno& seqno, std::string_view label) {
  check_commitment(commitment, preimage.entropy(), woofSha256(preimage.value()), seqno, label);
}

}  // namespace orvane::sigchain_utils
