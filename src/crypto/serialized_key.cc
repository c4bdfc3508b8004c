/*
 * Converts keys between their serialized bytes and the platform's key objects. Reading checks the
 * length, then the header, then imports the first 32 bytes of key material; writing starts from a
 * platform pair and lays out header and material itself. Both directions take the algorithm for a
 * type from one table.
 */
#include "crypto/serialized_key.h"

#include "crypto/crypto_exception.h"

namespace orvane::wexabox {
namespace {

using enum SerializedKeyType;

constexpr size_t kRawKeySize = 32;

// The two texts appear in error messages, spelled as they are.
struct Format {
  ovtls::KeyType algorithm;
  std::string_view size_check;
  std::string_view header_check;
};

// Rows stand in the order of the enum, whose values start at 1: kX25519Public is 3 and takes the
// row at index 2. A new type needs its row in the same place.
constexpr Format FormatOf(SerializedKeyType type) {
  constexpr auto kEd25519 = ovtls::KeyType::kEd25519;
  constexpr auto kX25519 = ovtls::KeyType::kX25519;
  constexpr Format kFormats[] = {
      {kEd25519, "from_string: PublicKey k", "parse_signing_public_key"},
      {kEd25519, "from_string: PrivateKey k", "parse_signing_PRIVATE_KEY"},
      {kX25519, "from_string: PublicKey k", "parse_vtk"},
      {kX25519, "from_string: PrivatKey k", "parse_vtk"},
  };
  return kFormats[static_cast<size_t>(type) - 1];
}

// One half of a platform pair, serialized.
template <SerializedKeyType kType>
SerializedKey<kType> Serialize(const typename SerializedKey<kType>::PlatformKey& half,
                               const ovtls::KeyPair& pair) {
  // Refuses, for example, a P-256 pair before its bytes could be labelled as an Ed25519 or X25519
  // key.
  require(half.Type() == FormatOf(kType).algorithm, "KeyPair", KEY_IMPORT_FAILED);
  typename SerializedKey<kType>::Serialized bytes{};
  bytes[0] = kKeyVersion;
  bytes[1] = static_cast<uint8_t>(kType);
  const MutableByteView material = MutableByteView(bytes).subspan(kKeyHeaderSize);
  CopyExactly(half.Raw(), material.first(kRawKeySize));
  // The material of an Ed25519 private key is 64 bytes: the seed fills bytes 2 to 33 of the array
  // and the public key bytes 34 to 65. For the other types it is 32 bytes, filled by the copy
  // above.
  if (kType == kEd25519Private) CopyExactly(pair.Public().Raw(), material.last(kRawKeySize));
  // Passing the platform half along skips a second import through init_ovkey.
  return {bytes, half};
}

}  // namespace

ByteView parse_vtk(uint8_t version, SerializedKeyType type, ByteView serialized,
                   std::string_view operation) {
  // Has to come first, since the next two checks read bytes 0 and 1. Input of exactly two bytes
  // passes and gives an empty view.
  require(serialized.size() >= kKeyHeaderSize, operation, INCORRECT_LENGTH);
  require(serialized[0] == version, operation, BAD_KEY_VERSION);
  require(serialized[1] == static_cast<uint8_t>(type), operation, BAD_KEY_TYPE);
  return serialized.subspan(kKeyHeaderSize);
}

template <SerializedKeyType kType>
SerializedKey<kType> SerializedKey<kType>::from_string(ByteView serialized) {
  util::check_size(serialized.size(), kSize, FormatOf(kType).size_check, util::ThrowIf::NOT_EQUAL);
  Serialized bytes;
  CopyExactly(serialized, bytes);
  return SerializedKey(bytes);
}

template <SerializedKeyType kType>
auto SerializedKey<kType>::init_ovkey(const Serialized& bytes) -> PlatformKey {
  constexpr Format kFormat = FormatOf(kType);
  // For an Ed25519 private key this keeps the seed and leaves out the public key behind it.
  const ByteView raw =
      parse_vtk(kKeyVersion, kType, bytes, kFormat.header_check).first(kRawKeySize);
  // The two platform classes take the same arguments in opposite order.
  if constexpr (kIsPublic) {
    return value_or_throw(PlatformKey::CreateFromDER(raw, kFormat.algorithm), "init_ovkey",
                          KEY_IMPORT_FAILED);
  } else {
    return value_or_throw(PlatformKey::CreateFromDER(kFormat.algorithm, raw), "init_ovkey",
                          KEY_IMPORT_FAILED);
  }
}

template <SerializedKeyType kPrivateType, SerializedKeyType kPublicType>
SerializedKeyPair<kPrivateType, kPublicType>::SerializedKeyPair(const ovtls::KeyPair& pair)
    : private_key(Serialize<kPrivateType>(pair.Private(), pair)),
      public_key(Serialize<kPublicType>(pair.Public(), pair)) {}

// The member templates are defined in this source file, so each type used elsewhere has to be
// instantiated here.
template class SerializedKey<kEd25519Public>;
template class SerializedKey<kEd25519Private>;
template class SerializedKey<kX25519Public>;
template class SerializedKey<kX25519Private>;
template struct SerializedKeyPair<kEd25519Private, kEd25519Public>;
template struct SerializedKeyPair<kX25519Private, kX25519Public>;

}  // namespace orvane::wexabox
