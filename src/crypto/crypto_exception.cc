/*
 * Turns crypto error codes into readable text, carries a code inside an exception and checks
 * buffer sizes. check_size reports a mismatch as a CryptoException with INCORRECT_LENGTH, while
 * ErrorText only builds a string and leaves throwing to its caller.
 */
#include "crypto/crypto_exception.h"

namespace orvane::wexabox {

std::string ErrorText(int32_t code) {
  const std::string unexpected = "Unexpected crypto error code ";
  const std::string hint = " The message might be corrupted, or we might be using the wrong key.";
  // Appends the number and the constant's name, so a log line can be matched to the code.
  const auto named = [code](const std::string& text, const char* name) {
    return text + "(" + std::to_string(code) + " WexaboxError::" + name + ")";
  };
  switch (code) {
    case DECRYPTION_FAILED:
      return named("Decryption failed." + hint, "DECRYPTION_FAILED");
    case VERIFICATION_FAILED:
      return named("Signature verification failed." + hint, "VERIFICATION_FAILED");
    case BAD_KEY_VERSION:
      return named(unexpected, "BAD_KEY_VERSION");
    case INCORRECT_LENGTH:
      return named("Something, somewhere does not have the correct length.", "INCORRECT_LENGTH");
    // An int32_t can hold values without a case above; these are reported by number alone.
    default:
      return unexpected + std::to_string(code);
  }
}

CryptoException::CryptoException(std::string_view operation, WexaboxError code,
                                 std::string_view text)
    : std::runtime_error(std::string(operation).append(": ").append(text)), code_(code) {}

// `mode` names the relation that throws. With GREATER, 33 against 32 fails and 32 passes; equal
// sizes pass in every mode.
void util::check_size(size_t actual, size_t expected, std::string_view name, ThrowIf mode) {
  const auto fail = [&](const char* relation) {
    throw CryptoException("check_size", INCORRECT_LENGTH,
                          std::string(name) + " size is " + std::to_string(actual) +
                              ", should be " + relation + " " + std::to_string(expected));
  };
  if (mode == ThrowIf::GREATER && actual > expected) fail("less than or equal to");
  if (mode == ThrowIf::LESS && actual < expected) fail("greater than or equal to");
  if (mode == ThrowIf::NOT_EQUAL && actual != expected) fail("equal to");
}

}  // namespace orvane::wexabox
