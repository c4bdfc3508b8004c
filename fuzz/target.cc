/*
 * Holds the checks that the targets share. A broken rule goes from Expect to Fail, which aborts,
 * while a refusal by the library is an exception that Accepts turns into false.
 */
#include "fuzz/target.h"

#include <cstdlib>
#include <iostream>

#include "core/exceptions.h"
#include "crypto/chunk_stream.h"
#include "crypto/crypto_exception.h"

namespace orvane::test {

void Fail(const char* rule, std::source_location where) {
  std::cerr << where.file_name() << ":" << where.line() << ": broken rule: " << rule << "\n";
  // Aborting unwinds nothing, so a rule broken inside a step cannot be mistaken for a refusal by
  // the Accepts around it.
  std::abort();
}

void Expect(bool holds, const char* rule, std::source_location where) {
  if (!holds) Fail(rule, where);
}

bool Accepts(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const InternalError& error) {
    // Of the three kinds of refusal, this one alone has an error code to check.
    ExpectClearError(error.ToErrorDesc());
  } catch (const wexabox::CryptoException&) {  // NOLINT(bugprone-empty-catch): a refusal
  } catch (const chunk_aes::error&) {          // NOLINT(bugprone-empty-catch): a refusal
  }
  return false;
}

void ExpectClearError(const ErrorDesc& error) {
  Expect(error.get_error_code() != 0, "a refusal has an error code");
}

}  // namespace orvane::test
