/*
 * Passes each request for random bytes to the platform generator and turns its failure into an
 * exception, or into -1 for callers of the C function.
 */
#include "crypto/random.h"

#include "crypto/crypto_exception.h"
#include "platform/ovtls/random.h"

namespace orvane::wexabox::random {

void random_bytes(uint8_t* out, size_t count) {
  // Must precede the view, which would carry a null pointer along with its count.
  require(out, "random_bytes", RANDOM_BYTES_FAILED);
  random_bytes({out, count});
}

void random_bytes(MutableByteView out) {
  require(ovtls::RandBytes(out), "random_bytes", RANDOM_BYTES_FAILED);
}

std::string random_bytes(size_t count) {
  require(count > 0, "random_bytes", RANDOM_BYTES_FAILED);
  return value_or_throw(ovtls::RandBytes(count), "random_bytes", RANDOM_BYTES_FAILED);
}

Secret32 random_secret() {
  Secret32 secret;
  random_bytes(secret);
  return secret;
}

}  // namespace orvane::wexabox::random

int randombytes_witherr(uint8_t* out, size_t count) {
  return out != nullptr && ovtls::RandBytes({out, count}) ? 0 : -1;
}
