#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/ovtls/result.h"

struct evp_md_ctx_st;

namespace ovtls {

enum class HashAlgorithm { kSha256 = 0, kSha3_256 = 5 };

Result<orvane::Hash32> Hash(ByteView data, HashAlgorithm algorithm);

// HMAC, with a key of any length.
Result<orvane::Hash32> AuthCode(ByteView key, ByteView message, HashAlgorithm algorithm);

// An incremental hash, for one thread. After a failure, or after Finalize, every call fails, as
// does every call on a hasher that was moved from.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  // Wipes what it holds of the data.
  ~Hasher();

  Status Write(ByteView data);
  // Integers are hashed most significant byte first.
  Status Write(uint32_t value) { return Write(orvane::ToBigEndian(value)); }
  Status Write(uint64_t value) { return Write(orvane::ToBigEndian(value)); }

  Result<orvane::Hash32> Finalize();
  // For a digest that is a secret. `out` must have 32 bytes.
  Status Finalize(MutableByteView out);

 private:
  void close();

  // SHA-256 runs on OpenSSL's own block state, kept here, and SHA3-256 on a digest context. A
  // context for SHA-256 would cost allocations at every hash, and links take a score of hashes.
  enum class Phase : uint8_t { kOpen, kClosed };
  HashAlgorithm algorithm_;
  Phase phase_ = Phase::kClosed;
  alignas(uint64_t) std::array<unsigned char, 112> sha256_{};
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_{nullptr, nullptr};
};

}  // namespace ovtls
