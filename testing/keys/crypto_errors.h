#pragma once

#include <gmock/gmock.h>

#include "crypto/crypto_exception.h"

namespace orvane::test {

// A function that fails in a primitive, with this code.
inline auto ThrowsCryptoError(wexabox::WexaboxError code) {
  return ::testing::Throws<wexabox::CryptoException>(
      ::testing::Property("code", &wexabox::CryptoException::code, code));
}

inline auto FailsToDecrypt() { return ThrowsCryptoError(wexabox::WexaboxError::DECRYPTION_FAILED); }

}  // namespace orvane::test
