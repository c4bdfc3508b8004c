#pragma once

#include <array>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/ovtls/symmetric_key.h"

namespace orvane::wexabox::encryption::symmetric {

// An immutable 32-byte secret: the input of every box, derivation and seed. Copies share the bytes,
// which are wiped with the last of them.
class SecretKey {
 public:
  static constexpr size_t kSize = ovtls::SymmetricKey::kSize;

  explicit SecretKey(const Secret32& bytes) : ovkey_(bytes) {}
  explicit SecretKey(const std::array<uint8_t, kSize>& bytes) : ovkey_(Secret32(bytes)) {}
  explicit SecretKey(const ovtls::SymmetricKey& ovkey) : ovkey_(ovkey) {}

  // These throw CryptoException (INCORRECT_LENGTH) unless there are exactly 32 bytes.
  static SecretKey from_raw_pointer(const uint8_t* data, size_t length);
  static SecretKey from_vector(const Bytes& bytes);
  static SecretKey from_string(ByteView bytes);

  const Secret32& bytes() const { return ovkey_.Raw(); }
  const ovtls::SymmetricKey& ovkey() const { return ovkey_; }

  // Copies that are the caller's to wipe.
  std::array<char, kSize> as_char_array() const;
  Bytes as_vector() const { return ToBytes(bytes()); }

  // In constant time.
  bool operator==(const SecretKey& other) const { return bytes() == other.bytes(); }

 private:
  ovtls::SymmetricKey ovkey_;
};

SecretKey generate_key();

// SHA-256 of the key.
SecretKey ratchet_key_once(const SecretKey& key);

}  // namespace orvane::wexabox::encryption::symmetric
