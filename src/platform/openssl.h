// What every user of OpenSSL needs: ownership, algorithms, errors and DER.

#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "platform/ovtls/result.h"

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

using Bio = Owned<BIO, BIO_free>;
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

// An error that says `what` and OpenSSL's own reason. Empties this thread's error queue, which the
// host's use of OpenSSL shares.
ovtls::ErrorPtr Failure(std::string what);

// Reads from `text`, which must outlive it. Null on failure.
Bio ReadFrom(std::string_view text);

// The PEM password callback that keeps OpenSSL from prompting on the terminal.
int NoPassword(char* buffer, int size, int writing, void* user);

// The output of one of the i2d_ functions; empty on failure.
template <typename Container, typename T>
Container ToDer(int (*encode)(const T*, unsigned char**), const T* object) {
  const int size = encode(object, nullptr);
  if (size <= 0) return {};
  Container der;
  der.resize(static_cast<size_t>(size));
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (encode(object, &cursor) != size) return {};
  return der;
}

// Parses with one of the d2i_ functions. Null on failure, or if bytes are left over.
template <auto Free, typename T>
Owned<T, Free> FromDer(T* (*decode)(T**, const unsigned char**, long), ByteView der) {
  if (der.empty()) return nullptr;
  const unsigned char* cursor = der.data();
  Owned<T, Free> object(decode(nullptr, &cursor, static_cast<long>(der.size())));
  if (cursor != der.data() + der.size()) return nullptr;
  return object;
}

}  // namespace orvane::openssl
