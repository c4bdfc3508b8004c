/*
 * Keeps one fetched copy of each algorithm for the whole process, and adapts OpenSSL's error
 * queue, memory reads and password prompt to what callers need.
 */
#include "platform/openssl.h"

#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <climits>

namespace orvane::openssl {
namespace {

// Never freed: a worker thread may still be using an algorithm while statics are destroyed.
template <auto Fetch, int kNid>
auto Fetched() {
  // Each pair of fetch function and NID has its own static, initialised once even when threads
  // race. A null result is kept too, so a failed fetch is not retried.
  static const auto* const algorithm = Fetch(nullptr, OBJ_nid2sn(kNid), nullptr);
  return algorithm;
}

}  // namespace

const EVP_MD* Sha256() { return Fetched<EVP_MD_fetch, NID_sha256>(); }
const EVP_MD* Sha512() { return Fetched<EVP_MD_fetch, NID_sha512>(); }
const EVP_MD* Sha3_256() { return Fetched<EVP_MD_fetch, NID_sha3_256>(); }
const EVP_MD* Sha3_512() { return Fetched<EVP_MD_fetch, NID_sha3_512>(); }
const EVP_MD* Shake128() { return Fetched<EVP_MD_fetch, NID_shake128>(); }
const EVP_MD* Shake256() { return Fetched<EVP_MD_fetch, NID_shake256>(); }
const EVP_CIPHER* Aes256Gcm() { return Fetched<EVP_CIPHER_fetch, NID_aes_256_gcm>(); }

ovtls::ErrorPtr Failure(std::string what) {
  if (const char* reason = ERR_reason_error_string(ERR_peek_last_error())) {
    what.append(": ").append(reason);
  }
  ERR_clear_error();
  return ovtls::MakeError(std::move(what));
}

Bio ReadFrom(std::string_view text) {
  // The length is passed as an int, and a negative one would make OpenSSL look for a terminating
  // NUL instead.
  if (text.size() > INT_MAX) return nullptr;
  return Bio(BIO_new_mem_buf(text.empty() ? "" : text.data(), static_cast<int>(text.size())));
}

// A negative result reports failure, where 0 could pass for an empty password.
int NoPassword(char*, int, int, void*) { return -1; }

}  // namespace orvane::openssl
