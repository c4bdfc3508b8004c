/*
 * Fills a buffer, or a new string by way of the buffer form, from OpenSSL's generator.
 */
#include "platform/ovtls/random.h"

#include <openssl/rand.h>

#include "platform/openssl.h"

namespace ovtls {

Status RandBytes(MutableByteView out) {
  // An empty buffer succeeds without asking OpenSSL.
  if (out.empty() || RAND_bytes_ex(nullptr, out.data(), out.size(), 0) == 1) return kOk;
  return orvane::openssl::Failure("no random bytes");
}

Result<std::string> RandBytes(size_t count) {
  std::string bytes(count, '\0');
  const Status filled = RandBytes({reinterpret_cast<uint8_t*>(bytes.data()), count});
  if (!filled) return filled.error();
  return bytes;
}

}  // namespace ovtls
