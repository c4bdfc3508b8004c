#pragma once

#include <initializer_list>

#include "platform/bytes.h"
#include "platform/openssl.h"

namespace orvane::kem {

// The SHA-3 family over one reused context. Each function hashes its pieces one after the other
// and fills `out`. Throws HashFailure.
class Sha3 {
 public:
  using Pieces = std::initializer_list<ByteView>;

  void Hash256(Pieces pieces, MutableByteView out) { run(openssl::Sha3_256(), pieces, out); }
  void Hash512(Pieces pieces, MutableByteView out) { run(openssl::Sha3_512(), pieces, out); }
  void Shake128(Pieces pieces, MutableByteView out) { run(openssl::Shake128(), pieces, out); }
  void Shake256(Pieces pieces, MutableByteView out) { run(openssl::Shake256(), pieces, out); }

 private:
  void run(const EVP_MD* algorithm, Pieces pieces, MutableByteView out);
  bool finish(const EVP_MD* algorithm, MutableByteView out);

  openssl::DigestContext context_{EVP_MD_CTX_new()};
};

}  // namespace orvane::kem
