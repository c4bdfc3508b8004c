#include "platform/ovtls/hash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <new>

#include "platform/libsodium.h"
#include "platform/openssl.h"

namespace ovtls {
namespace {

namespace openssl = orvane::openssl;
using orvane::Hash32;

// OpenSSL 3.0 deprecates these for digest contexts, which allocate a provider context at every
// init, whether a context is new, reset or copied. These run the same block code, assembly and all,
// on a state that the caller keeps, and allocate nothing. Only this file calls them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool Sha256Init(SHA256_CTX& state) { return SHA256_Init(&state) == 1; }
bool Sha256Update(SHA256_CTX& state, ByteView data) {
  return SHA256_Update(&state, data.data(), data.size()) == 1;
}
bool Sha256Final(SHA256_CTX& state, MutableByteView out) {
  return SHA256_Final(out.data(), &state) == 1;
}
#pragma GCC diagnostic pop

// The state lives in the hasher's own bytes, where its constructor made it.
template <size_t kSize>
SHA256_CTX& Sha256State(std::array<unsigned char, kSize>& bytes) {
  return *std::launder(reinterpret_cast<SHA256_CTX*>(bytes.data()));
}

const EVP_MD* Digest(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kSha256:
      return openssl::Sha256();
    case HashAlgorithm::kSha3_256:
      return openssl::Sha3_256();
  }
  return nullptr;
}

// OpenSSL builds and frees a keyed context, with dozens of allocations, for every code; libsodium
// keeps the whole state on the stack. The result is the same HMAC.
bool ComputeHmacSha256(ByteView key, ByteView message, Hash32& code) {
  if (!orvane::SodiumReady()) return false;
  // An empty key may come without an address, which libsodium must not be given.
  static constexpr unsigned char kNoKey = 0;
  const unsigned char* const key_bytes = key.empty() ? &kNoKey : key.data();
  crypto_auth_hmacsha256_state state;
  const bool made = crypto_auth_hmacsha256_init(&state, key_bytes, key.size()) == 0 &&
                    crypto_auth_hmacsha256_update(&state, message.data(), message.size()) == 0 &&
                    crypto_auth_hmacsha256_final(&state, code.data()) == 0;
  // The state holds the padded key.
  sodium_memzero(&state, sizeof(state));
  return made;
}

bool ComputeHmac(const EVP_MD* digest, ByteView key, ByteView message, Hash32& code) {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  if (hmac == nullptr || digest == nullptr) return false;
  // To OpenSSL a null key is not an empty one but "the key of the last call".
  if (key.empty()) key = ByteView("");

  const openssl::Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> context(EVP_MAC_CTX_new(hmac));
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(digest)), 0),
      OSSL_PARAM_construct_end()};
  size_t size = 0;
  return context && EVP_MAC_init(context.get(), key.data(), key.size(), parameters) == 1 &&
         EVP_MAC_update(context.get(), message.data(), message.size()) == 1 &&
         EVP_MAC_final(context.get(), code.data(), &size, code.size()) == 1 && size == code.size();
}

}  // namespace

Result<Hash32> Hash(ByteView data, HashAlgorithm algorithm) {
  Hasher hasher(algorithm);
  if (const Status written = hasher.Write(data); !written) return written.error();
  return hasher.Finalize();
}

Result<Hash32> AuthCode(ByteView key, ByteView message, HashAlgorithm algorithm) {
  Hash32 code;
  const bool made = algorithm == HashAlgorithm::kSha256
                        ? ComputeHmacSha256(key, message, code)
                        : ComputeHmac(Digest(algorithm), key, message, code);
  if (!made) return openssl::Failure("HMAC failed");
  return code;
}

Hasher::Hasher(HashAlgorithm algorithm) : algorithm_(algorithm) {
  static_assert(sizeof(SHA256_CTX) <= sizeof(sha256_) && alignof(SHA256_CTX) <= alignof(uint64_t));
  switch (algorithm) {
    case HashAlgorithm::kSha256:
      // Only where OpenSSL's configuration offers the digest, as a digest context would.
      if (openssl::Sha256() != nullptr && Sha256Init(*new (sha256_.data()) SHA256_CTX)) {
        phase_ = Phase::kOpen;
      }
      break;
    case HashAlgorithm::kSha3_256:
      context_ = {EVP_MD_CTX_new(), EVP_MD_CTX_free};
      if (context_ && EVP_DigestInit_ex(context_.get(), Digest(algorithm), nullptr) == 1) {
        phase_ = Phase::kOpen;
      }
      break;
  }
  if (phase_ != Phase::kOpen) close();
}

Hasher::Hasher(Hasher&& other) noexcept
    : algorithm_(other.algorithm_),
      phase_(other.phase_),
      sha256_(other.sha256_),
      context_(std::move(other.context_)) {
  other.close();
}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  if (this == &other) return *this;
  close();
  algorithm_ = other.algorithm_;
  phase_ = other.phase_;
  sha256_ = other.sha256_;
  context_ = std::move(other.context_);
  other.close();
  return *this;
}

// Whatever closed it has wiped it.
Hasher::~Hasher() {
  if (phase_ == Phase::kOpen) close();
}

void Hasher::close() {
  phase_ = Phase::kClosed;
  OPENSSL_cleanse(sha256_.data(), sha256_.size());
  context_.reset();
}

Status Hasher::Write(ByteView data) {
  if (phase_ == Phase::kOpen) {
    const bool written = algorithm_ == HashAlgorithm::kSha256
                             ? Sha256Update(Sha256State(sha256_), data)
                             : EVP_DigestUpdate(context_.get(), data.data(), data.size()) == 1;
    if (written) return kOk;
  }
  close();
  return openssl::Failure("hash failed");
}

Result<Hash32> Hasher::Finalize() {
  Hash32 digest;
  if (const Status finished = Finalize(digest); !finished) return finished.error();
  return digest;
}

Status Hasher::Finalize(MutableByteView out) {
  bool finished = phase_ == Phase::kOpen && out.size() == sizeof(Hash32);
  if (finished) {
    finished = algorithm_ == HashAlgorithm::kSha256
                   ? Sha256Final(Sha256State(sha256_), out)
                   : EVP_DigestFinal_ex(context_.get(), out.data(), nullptr) == 1;
  }
  close();
  if (finished) return kOk;
  return openssl::Failure("hash failed");
}

}  // namespace ovtls
