// The stored and transmitted form of Ed25519 and X25519 keys: a version byte, a type byte, then the
// key material.

#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/bytes.h"
#include "platform/ovtls/key_pair.h"

namespace orvane::wexabox {

inline constexpr uint8_t kKeyVersion = 1;
inline constexpr size_t kKeyHeaderSize = 2;

enum class SerializedKeyType : uint8_t {
  kEd25519Public = 1,
  kEd25519Private = 2,  // The seed, then the public key, which is carried along unchecked.
  kX25519Public = 3,
  kX25519Private = 4,
};

// The bytes after the header. Throws CryptoException (BAD_KEY_VERSION, BAD_KEY_TYPE).
ByteView parse_vtk(uint8_t version, SerializedKeyType type, ByteView serialized,
                   std::string_view operation = "parse_vtk");

// An immutable key in both its serialized and its usable form. Private keys are wiped on
// destruction and compared in constant time; public keys are ordered by their bytes.
template <SerializedKeyType kType>
class SerializedKey {
  static constexpr bool kIsPublic =
      kType == SerializedKeyType::kEd25519Public || kType == SerializedKeyType::kX25519Public;

 public:
  static constexpr size_t kSize = kType == SerializedKeyType::kEd25519Private ? 66 : 34;

  using Serialized = std::conditional_t<kIsPublic, std::array<uint8_t, kSize>, SecretArray<kSize>>;
  using PlatformKey = std::conditional_t<kIsPublic, ovtls::PublicKey, ovtls::PrivateKey>;

  // Throws CryptoException for a wrong length, version or type, checked in that order.
  static SerializedKey from_string(ByteView serialized);
  explicit SerializedKey(const Serialized& bytes) : bytes_(bytes), ovkey_(init_ovkey(bytes)) {}
  // The caller vouches that both are the same key.
  SerializedKey(const Serialized& bytes, PlatformKey ovkey)
      : bytes_(bytes), ovkey_(std::move(ovkey)) {}

  const Serialized& bytes() const { return bytes_; }
  std::string to_string() const { return ToString(bytes_); }
  const PlatformKey& ovkey() const { return ovkey_; }

  bool operator==(const SerializedKey& other) const { return bytes_ == other.bytes_; }
  std::strong_ordering operator<=>(const SerializedKey& other) const requires kIsPublic {
    return bytes_ <=> other.bytes_;
  }

 private:
  static PlatformKey init_ovkey(const Serialized& bytes);

  Serialized bytes_;
  PlatformKey ovkey_;
};

// Nothing checks that halves given separately belong together.
template <SerializedKeyType kPrivateType, SerializedKeyType kPublicType>
struct SerializedKeyPair {
  SerializedKeyPair(SerializedKey<kPrivateType> private_half,
                    SerializedKey<kPublicType> public_half)
      : private_key(std::move(private_half)), public_key(std::move(public_half)) {}
  // Throws CryptoException (KEY_IMPORT_FAILED) for a pair of another algorithm.
  explicit SerializedKeyPair(const ovtls::KeyPair& pair);

  bool operator==(const SerializedKeyPair&) const = default;

  SerializedKey<kPrivateType> private_key;
  SerializedKey<kPublicType> public_key;
};

}  // namespace orvane::wexabox
