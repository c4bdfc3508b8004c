/*
 * Hashes a Kyber768 public key in its protobuf form; a raw key is wrapped first, so both overloads
 * agree.
 */
#include "keys/pqc_key_hash.h"

#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

Hash32 pqc_public_key_hash(const wexabox::pqc::PublicKey& key) {
  orvaned::v1::Kyber768PublicKey message;
  message.set_key(key.to_string());
  return pqc_public_key_hash(message);
}

Hash32 pqc_public_key_hash(const orvaned::v1::Kyber768PublicKey& key) { return woofSha256(key); }

}  // namespace orvane
