#pragma once

#include "crypto/pqc.h"
#include "platform/bytes.h"

namespace orvaned::v1 {
class Kyber768PublicKey;
}

namespace orvane {

// The commitment that a sigchain carries in place of a Kyber768 public key.
Hash32 pqc_public_key_hash(const wexabox::pqc::PublicKey& key);
Hash32 pqc_public_key_hash(const orvaned::v1::Kyber768PublicKey& key);

}  // namespace orvane
