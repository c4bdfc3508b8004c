// Ownership of OpenSSL objects, and the algorithms that are looked up once per process.

#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace orvane::openssl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* object) const {
    Free(object);
  }
};

template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using CipherContext = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using KeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Looking an algorithm up costs as much as hashing a short message, so each is fetched on first
// use and kept. Null if no provider offers it, which makes the call that is given it fail.
const EVP_MD* Sha256();
const EVP_MD* Sha512();
const EVP_MD* Sha3_256();
const EVP_MD* Sha3_512();
const EVP_MD* Shake128();
const EVP_MD* Shake256();
const EVP_CIPHER* Aes256Gcm();

}  // namespace orvane::openssl
