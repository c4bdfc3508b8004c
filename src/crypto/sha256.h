#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace orvane::wexabox::sha256 {

// Throws CryptoException (HASH_FAILED) rather than return a wrong digest.
Hash32 sha256(ByteView data);

// Throws CryptoException (PRIMITIVE_FAILED).
Hash32 hmac_sha256(ByteView key, ByteView message);

// SHA-256(label), then `hash`: how every signature and box binds a value to its one purpose.
std::array<uint8_t, 64> label_hash(std::string_view label, const Hash32& hash);

// An incremental hash, for one thread. Failures throw CryptoException (HASH_FAILED).
class SHA256Hasher {
 public:
  static std::unique_ptr<SHA256Hasher> New();
  virtual ~SHA256Hasher() = default;

  virtual void Write(ByteView data) = 0;
  virtual void Write(std::span<const ByteView> pieces) = 0;
  // Integers are hashed most significant byte first.
  virtual void Write(uint64_t value) = 0;
  virtual void Write(uint32_t value) = 0;
  virtual Hash32 Finalize() = 0;
};

}  // namespace orvane::wexabox::sha256
