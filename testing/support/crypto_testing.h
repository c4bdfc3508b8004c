// For tests of the primitives and of what is built on them.

#pragma once

#include <string>

#include "crypto/crypto_exception.h"
#include "crypto/secret_key.h"
#include "testing/support/vectors.h"

namespace orvane::test {

// The code of the CryptoException that `call` throws; 0 if it returns.
int CryptoCode(auto call) {
  try {
    call();
  } catch (const wexabox::CryptoException& exception) {
    return exception.code();
  }
  return 0;
}

// The text of the `Exception` that `call` throws; empty if it returns.
template <typename Exception = wexabox::CryptoException>
std::string ThrownText(auto call) {
  try {
    call();
  } catch (const Exception& exception) {
    return exception.what();
  }
  return "";
}

// The known answers of formats.json, and the inputs that all of them use.
class FormatTest : public ::testing::Test {
 protected:
  using SecretKey = wexabox::encryption::symmetric::SecretKey;

  Bytes Answer(const char* name) const { return Unhex(answers_[name]); }
  Bytes Input(const char* name) const { return Unhex(answers_["inputs"][name]); }

  const Json::Value answers_ = LoadTestData("formats.json");
  const SecretKey key_ = SecretKey::from_vector(Input("key"));
  const SecretKey peer_seed_ = SecretKey::from_vector(Input("peer_seed"));
  const Hash32 context_ = ToArray<32>(Input("context"));
  const std::string label_ = answers_["inputs"]["label"].asString();
  const Bytes plaintext_ = Input("plaintext");
};

}  // namespace orvane::test
