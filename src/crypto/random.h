// Cryptographically secure random bytes. Failures throw CryptoException (RANDOM_BYTES_FAILED).

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace orvane::wexabox::random {

// A null pointer fails, even for a count of zero.
void random_bytes(uint8_t* out, size_t count);
void random_bytes(MutableByteView out);
// A count of zero fails.
std::string random_bytes(size_t count);

Secret32 random_secret();

}  // namespace orvane::wexabox::random

// The random source of Kyber768, exported for hosts. Returns 0, or -1 on failure.
extern "C" __attribute__((visibility("default"))) int randombytes_witherr(uint8_t* out,
                                                                          size_t count);
