#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::wexabox {

// Why a primitive failed. The numbers reach logs and telemetry and must not change.
enum WexaboxError : int32_t {
  ENCRYPTION_FAILED = 5,
  DECRYPTION_FAILED = 6,
  SIGNING_FAILED = 7,
  VERIFICATION_FAILED = 8,
  LIBCRYPTO_CALL_FAILED = 9,
  KEY_GENERATION_FAILED = 10,
  KEY_IMPORT_FAILED = 15,
  BIGNUM_SIZE_MISMATCH = 16,
  BUFFER_TOO_SMALL = 19,
  MAC_MISMATCH = 20,
  KEY_AGREEMENT_FAILED = 21,
  RANDOM_BYTES_FAILED = 22,
  BAD_KEY_VERSION = 23,
  BAD_KEY_TYPE = 24,
  INCORRECT_LENGTH = 31,
  MALFORMED_PACKET = 40,
  BAD_LENGTH_FIELD_SIZE = 41,
  HASH_FAILED = 43,
  RSA_KEY_LOAD_FAILED = 46,
  UNSUPPORTED_CURVE = 48,
  BAD_SIGNATURE_SIZE = 49,
  EC_KEY_LOAD_FAILED = 50,
  KEY_SERIALIZATION_FAILED = 51,
  RSA_PADDING_FAILED = 52,
  BIGNUM_CONVERSION_FAILED = 53,
  SIGNATURE_CONVERSION_FAILED = 54,
  PASSWORD_HASH_FAILED = 55,
  PRIMITIVE_FAILED = 56,
  BIGNUM_ENCODING_FAILED = 61,
  BIGNUM_OUT_OF_RANGE = 63,
  KEY_PARAMETER_FAILED = 69,
  INVALID_ARGUMENT = 73,
};

std::string ErrorText(int32_t code);

// The one way in which a primitive fails. The message never holds key material or plaintext.
class CryptoException : public std::runtime_error {
 public:
  // The message is "<operation>: <ErrorText(code)>".
  CryptoException(std::string_view operation, WexaboxError code)
      : CryptoException(operation, code, ErrorText(code)) {}
  CryptoException(std::string_view operation, WexaboxError code, std::string_view text);

  WexaboxError code() const { return code_; }

 private:
  WexaboxError code_;
};

// Throws CryptoException unless `succeeded` is true; it takes platform results and pointers too.
template <typename T>
void require(const T& succeeded, std::string_view operation, WexaboxError code) {
  if (!succeeded) throw CryptoException(operation, code);
}

// The value of a platform result, or a CryptoException in place of its error.
template <typename Result>
auto value_or_throw(Result result, std::string_view operation, WexaboxError code) {
  require(result, operation, code);
  return std::move(*result);
}

namespace util {

enum class ThrowIf { GREATER = 0, LESS = 1, NOT_EQUAL = 2 };

// Throws INCORRECT_LENGTH, naming `name`, if `actual` compares to `expected` as `mode` says.
void check_size(size_t actual, size_t expected, std::string_view name, ThrowIf mode);

}  // namespace util
}  // namespace orvane::wexabox
