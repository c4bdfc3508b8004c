/*
 * Runs OpenSSL's init, update and final steps on one reused context for both fixed-length and
 * extendable output, and turns a failure at any step into HashFailure.
 */
#include "platform/kem/sha3.h"

#include "platform/kem/kem.h"

namespace orvane::kem {

void Sha3::run(const EVP_MD* algorithm, Pieces pieces, MutableByteView out) {
  bool ok = context_ && algorithm && EVP_DigestInit_ex2(context_.get(), algorithm, nullptr) == 1;
  for (ByteView piece : pieces) {
    ok = ok && EVP_DigestUpdate(context_.get(), piece.data(), piece.size()) == 1;
  }
  if (!ok || !finish(algorithm, out)) throw HashFailure();
}

bool Sha3::finish(const EVP_MD* algorithm, MutableByteView out) {
  if ((EVP_MD_get_flags(algorithm) & EVP_MD_FLAG_XOF) != 0) {
    return EVP_DigestFinalXOF(context_.get(), out.data(), out.size()) == 1;
  }
  // A fixed-length digest writes its full size whatever `out` holds, so the sizes must match: a
  // 16-byte `out` for a 32-byte digest fails before anything is written.
  return out.size() == static_cast<size_t>(EVP_MD_get_size(algorithm)) &&
         EVP_DigestFinal_ex(context_.get(), out.data(), nullptr) == 1;
}

}  // namespace orvane::kem
