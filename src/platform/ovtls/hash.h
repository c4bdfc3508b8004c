#pragma once

#include <cstdint>
#include <memory>

#include "platform/ovtls/result.h"

struct evp_md_ctx_st;

namespace ovtls {

enum class HashAlgorithm { kSha256 = 0, kSha3_256 = 5 };

Result<orvane::Hash32> Hash(ByteView data, HashAlgorithm algorithm);

// HMAC, with a key of any length.
Result<orvane::Hash32> AuthCode(ByteView key, ByteView message, HashAlgorithm algorithm);

// An incremental hash, for one thread. After a failure, or after Finalize, every call fails.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);

  Status Write(ByteView data);
  // Integers are hashed most significant byte first.
  Status Write(uint32_t value) { return Write(orvane::ToBigEndian(value)); }
  Status Write(uint64_t value) { return Write(orvane::ToBigEndian(value)); }

  Result<orvane::Hash32> Finalize();
  // For a digest that is a secret. `out` must have 32 bytes.
  Status Finalize(MutableByteView out);

 private:
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> context_;
};

}  // namespace ovtls
