#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/ovtls/iv_generator.h"
#include "platform/ovtls/result.h"

namespace ovtls {

// A 256-bit key for authenticated encryption and key derivation. Copies share the bytes, which are
// wiped with the last of them.
//
// An output must be at least as large as the matching size function says, and must not overlap an
// input. A decryption that fails leaves no plaintext in its output.
class SymmetricKey {
 public:
  enum class Algorithm : uint32_t { kAesGcm = 0, kXChaCha20Poly1305 = 1 };

  static constexpr size_t kSize = 32;
  static constexpr size_t kNonceSize = 24;
  static constexpr size_t kTagSize = 16;

  using Tag = std::array<uint8_t, kTagSize>;
  // The nonce, then the tag.
  using Detached = std::array<uint8_t, kNonceSize + kTagSize>;

  explicit SymmetricKey(const orvane::Secret32& bytes);
  // Copy only, so that no key is ever left without its bytes.
  SymmetricKey(const SymmetricKey&) = default;
  SymmetricKey& operator=(const SymmetricKey&) = default;

  // Fails unless there are exactly 32 bytes.
  static Result<SymmetricKey> CreateFromRaw(ByteView bytes);
  static Result<SymmetricKey> Generate();

  const orvane::Secret32& Raw() const;

  // HKDF-SHA-256. The two forms are separated: for the same bytes they give unrelated keys.
  static Result<SymmetricKey> Derive(ByteView input, ByteView context, ByteView label);
  Result<SymmetricKey> Derive(ByteView context, ByteView label) const;

  // A box is a random nonce, the ciphertext and the tag. Both calls return the size written.
  Result<size_t> Encrypt(MutableByteView out, ByteView plaintext, ByteView associated_data,
                         Algorithm algorithm) const;
  Result<size_t> Decrypt(MutableByteView out, ByteView box, ByteView associated_data,
                         Algorithm algorithm) const;
  static constexpr size_t CiphertextSizeEstimate(size_t plaintext_size) {
    return plaintext_size + sizeof(Detached);
  }
  static constexpr size_t PlaintextSize(size_t box_size) {
    return box_size < sizeof(Detached) ? 0 : box_size - sizeof(Detached);
  }

  // The same, with nonce and tag kept apart from the ciphertext.
  Result<size_t> EncryptDetached(MutableByteView out, Detached& detached, ByteView plaintext,
                                 ByteView associated_data, Algorithm algorithm) const;
  Result<size_t> DecryptDetached(MutableByteView out, ByteView ciphertext, ByteView associated_data,
                                 const Detached& detached, Algorithm algorithm) const;
  static constexpr size_t CiphertextSizeEstimateDetached(size_t size) { return size; }
  static constexpr size_t PlaintextSizeDetached(size_t size) { return size; }

  // AES-256-GCM with a 12-byte IV, for packets: the key schedule is kept between calls. The output
  // is as long as the input.
  Status EncryptAdvanced(MutableByteView out, PacketIV& iv, Tag& tag, ByteView plaintext,
                         ByteView associated_data,
                         const ModuleGeneratedIVGenerator& generator) const;
  Status DecryptAdvanced(MutableByteView out, ByteView ciphertext, ByteView associated_data,
                         const PacketIV& iv, const Tag& tag) const;

 private:
  class State;

  std::shared_ptr<State> state_;
};

}  // namespace ovtls
