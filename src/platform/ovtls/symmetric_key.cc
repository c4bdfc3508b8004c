/*
 * Encrypts, decrypts and derives keys from 32 shared secret bytes. Boxes are handled by the
 * detached calls, which draw a random nonce and choose the algorithm; Encrypt and Decrypt merely
 * place nonce and tag around the ciphertext. Packets take another path: their IV comes from a
 * generator, and their AES-GCM cipher is borrowed from a small pool inside the state that all
 * copies of a key share. Output sizes are checked before any cipher runs.
 */
#include "platform/ovtls/symmetric_key.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <atomic>

#include "platform/aes_gcm.h"
#include "platform/libsodium.h"
#include "platform/openssl.h"
#include "platform/ovtls/random.h"

namespace ovtls {
namespace {

namespace openssl = orvane::openssl;
using orvane::AesGcm;
using orvane::Secret32;
using Algorithm = SymmetricKey::Algorithm;
using Detached = SymmetricKey::Detached;

constexpr size_t kNonceSize = SymmetricKey::kNonceSize;

// The first byte of HKDF's info, which keeps the two forms of Derive apart.
enum class Derivation : uint8_t { kFromBytes = 0, kFromKey = 1 };

OSSL_PARAM BytesParameter(const char* name, ByteView bytes) {
  // OSSL_PARAM has no const pointer, but the derivation just reads these bytes. They are not
  // copied, so they must outlive the EVP_KDF_derive call.
  return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(bytes.data()), bytes.size());
}

Result<SymmetricKey> Hkdf(Derivation form, ByteView input, ByteView salt, ByteView label) {
  // Fetched once, on first use, and kept for the life of the process, because a fetch is a costly
  // lookup.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  // The label "ab" becomes 00 61 62 when deriving from bytes and 01 61 62 when deriving from a
  // key, so equal inputs still give different results.
  Bytes info = {static_cast<uint8_t>(form)};
  orvane::Append(info, label);
  char digest[] = OSSL_DIGEST_NAME_SHA2_256;
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      BytesParameter(OSSL_KDF_PARAM_KEY, input), BytesParameter(OSSL_KDF_PARAM_SALT, salt),
      BytesParameter(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};

  const openssl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> context(EVP_KDF_CTX_new(hkdf));
  Secret32 key;
  if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), parameters) != 1) {
    return openssl::Failure("key derivation failed");
  }
  return SymmetricKey(key);
}

bool Seal(Algorithm algorithm, const Secret32& key, const uint8_t* nonce, ByteView associated_data,
          ByteView plaintext, uint8_t* out, uint8_t* tag) {
  switch (algorithm) {
    case Algorithm::kAesGcm:
      // GCM takes IVs of other lengths than 12 bytes, so both algorithms can share the 24-byte
      // nonce and one layout. The cipher is set up anew for each call, unlike those for packets.
      return AesGcm(key.data(), kNonceSize).Seal(nonce, associated_data, plaintext, out, tag);
    case Algorithm::kXChaCha20Poly1305:
      return orvane::SodiumReady() &&
             crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                 out, tag, nullptr, plaintext.data(), plaintext.size(), associated_data.data(),
                 associated_data.size(), nullptr, nonce, key.data()) == 0;
  }
  // Reached when `algorithm` holds a number without an enumerator, which the caller then sees as a
  // failure.
  return false;
}

bool Open(Algorithm algorithm, const Secret32& key, const uint8_t* nonce, ByteView associated_data,
          ByteView ciphertext, const uint8_t* tag, uint8_t* out) {
  switch (algorithm) {
    case Algorithm::kAesGcm:
      return AesGcm(key.data(), kNonceSize).Open(nonce, associated_data, ciphertext, tag, out);
    case Algorithm::kXChaCha20Poly1305:
      return orvane::SodiumReady() &&
             crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                 out, nullptr, ciphertext.data(), ciphertext.size(), tag, associated_data.data(),
                 associated_data.size(), nonce, key.data()) == 0;
  }
  return false;
}

// libsodium wants a pointer even to no bytes, which an empty container does not have.
template <typename View>
auto NeverNull(View view, uint8_t& stand_in) {
  // The view may point at `stand_in`, so that variable has to live until the cipher call is over.
  return view.empty() ? View(&stand_in, 0) : view;
}

ErrorPtr OutputTooSmall() { return MakeError("output buffer too small"); }

}  // namespace

// The key's bytes, and the packet ciphers that have been set up with them. Setting one up costs as
// much as a packet does, so idle ones are kept for as long as the key lives, and no longer.
class SymmetricKey::State {
 public:
  explicit State(const Secret32& bytes) : bytes_(bytes) {}
  ~State() {
    // Empty slots hold null, which delete accepts.
    for (auto& slot : idle_) delete slot.load();
  }

  const Secret32& bytes() const { return bytes_; }

  // Runs `use` with a cipher that no other thread has meanwhile.
  template <typename Use>
  bool WithPacketCipher(Use use) {
    std::unique_ptr<AesGcm> cipher = take();
    // After a failure the cipher is destroyed instead of going back to a slot, so the next packet
    // may have to set up a new one.
    if (!use(*cipher)) return false;
    keep(std::move(cipher));
    return true;
  }

 private:
  std::unique_ptr<AesGcm> take() {
    for (auto& slot : idle_) {
      // The exchange empties the slot in one step, so two threads can never get the same cipher.
      if (AesGcm* cipher = slot.exchange(nullptr)) return std::unique_ptr<AesGcm>(cipher);
    }
    // No idle cipher was found, either on first use or because others have them all. Callers never
    // wait; they pay for a set-up instead.
    return std::make_unique<AesGcm>(bytes_.data(), sizeof(PacketIV));
  }

  // Each slot takes the cipher in hand and gives up the one it held; one left over is freed.
  void keep(std::unique_ptr<AesGcm> cipher) {
    for (auto& slot : idle_) {
      // With a free slot the exchange returns null and the loop ends. With all eight full, each
      // cipher moves on one slot and the last one displaced is freed on return, so at most eight
      // stay idle.
      cipher.reset(slot.exchange(cipher.release()));
      if (!cipher) return;
    }
  }

  const Secret32 bytes_;
  std::array<std::atomic<AesGcm*>, 8> idle_{};
};

SymmetricKey::SymmetricKey(const Secret32& bytes) : state_(std::make_shared<State>(bytes)) {}

Result<SymmetricKey> SymmetricKey::CreateFromRaw(ByteView bytes) {
  if (bytes.size() != kSize) return MakeError("a symmetric key has 32 bytes");
  return SymmetricKey(Secret32(bytes));
}

Result<SymmetricKey> SymmetricKey::Generate() {
  Secret32 bytes;
  if (const Status drawn = RandBytes(bytes); !drawn) return drawn.error();
  return SymmetricKey(bytes);
}

// The reference points into the shared state, so it is good only while some copy of this key
// exists.
const Secret32& SymmetricKey::Raw() const { return state_->bytes(); }

Result<SymmetricKey> SymmetricKey::Derive(ByteView input, ByteView context, ByteView label) {
  // `context` serves as HKDF's salt and `label` as part of its info.
  return Hkdf(Derivation::kFromBytes, input, context, label);
}

Result<SymmetricKey> SymmetricKey::Derive(ByteView context, ByteView label) const {
  return Hkdf(Derivation::kFromKey, Raw(), context, label);
}

Result<size_t> SymmetricKey::Encrypt(MutableByteView out, ByteView plaintext,
                                     ByteView associated_data, Algorithm algorithm) const {
  // Ten bytes of plaintext need 50: the nonce at 0, the ciphertext at 24 and the tag at 34.
  const size_t size = CiphertextSizeEstimate(plaintext.size());
  if (out.size() < size) return OutputTooSmall();
  Detached detached;
  const Result<size_t> sealed =
      EncryptDetached(out.subspan(kNonceSize), detached, plaintext, associated_data, algorithm);
  if (!sealed) return sealed.error();
  std::copy_n(detached.begin(), kNonceSize, out.begin());
  // The tag's place is counted from `size`, not from the end of `out`, which may be larger than
  // needed.
  std::copy_n(detached.begin() + kNonceSize, kTagSize, out.subspan(size - kTagSize).begin());
  return size;
}

Result<size_t> SymmetricKey::Decrypt(MutableByteView out, ByteView box, ByteView associated_data,
                                     Algorithm algorithm) const {
  Detached detached;
  // A box of 40 bytes is the shortest, with an empty plaintext. Anything less must stop here,
  // because first and last may not reach beyond the span.
  if (box.size() < detached.size()) return MakeError("box too short");
  std::ranges::copy(box.first(kNonceSize), detached.begin());
  std::ranges::copy(box.last(kTagSize), detached.begin() + kNonceSize);
  return DecryptDetached(out, box.subspan(kNonceSize, PlaintextSize(box.size())), associated_data,
                         detached, algorithm);
}

Result<size_t> SymmetricKey::EncryptDetached(MutableByteView out, Detached& detached,
                                             ByteView plaintext, ByteView associated_data,
                                             Algorithm algorithm) const {
  if (out.size() < plaintext.size()) return OutputTooSmall();
  // A fresh nonce for each call keeps equal plaintexts from giving equal boxes. It goes into the
  // first 24 bytes of `detached`, and Seal puts the tag behind it.
  if (const Status drawn = RandBytes({detached.data(), kNonceSize}); !drawn) return drawn.error();
  uint8_t stand_in = 0;
  if (!Seal(algorithm, Raw(), detached.data(), associated_data, plaintext,
            NeverNull(out, stand_in).data(), detached.data() + kNonceSize)) {
    return openssl::Failure("encryption failed");
  }
  return plaintext.size();
}

Result<size_t> SymmetricKey::DecryptDetached(MutableByteView out, ByteView ciphertext,
                                             ByteView associated_data, const Detached& detached,
                                             Algorithm algorithm) const {
  if (out.size() < ciphertext.size()) return OutputTooSmall();
  uint8_t stand_in = 0;
  if (!Open(algorithm, Raw(), detached.data(), associated_data, NeverNull(ciphertext, stand_in),
            detached.data() + kNonceSize, out.data())) {
    return openssl::Failure("decryption failed");
  }
  // GCM and ChaCha20 keep the length, so the plaintext is as long as the ciphertext.
  return ciphertext.size();
}

Status SymmetricKey::EncryptAdvanced(MutableByteView out, PacketIV& iv, Tag& tag,
                                     ByteView plaintext, ByteView associated_data,
                                     const ModuleGeneratedIVGenerator& generator) const {
  // Checked before the generator is asked, so that a buffer that is too small uses up no IV.
  if (out.size() < plaintext.size()) return OutputTooSmall();
  const Result<PacketIV> fresh = generator.Next();
  if (!fresh) return fresh.error();
  // The IV goes to the caller, who needs it for DecryptAdvanced. It is set even if sealing then
  // fails.
  iv = *fresh;
  const bool sealed = state_->WithPacketCipher([&](AesGcm& cipher) {
    return cipher.Seal(iv.data(), associated_data, plaintext, out.data(), tag.data());
  });
  if (!sealed) return openssl::Failure("encryption failed");
  return kOk;
}

Status SymmetricKey::DecryptAdvanced(MutableByteView out, ByteView ciphertext,
                                     ByteView associated_data, const PacketIV& iv,
                                     const Tag& tag) const {
  if (out.size() < ciphertext.size()) return OutputTooSmall();
  // The cipher may have sealed or opened other packets before; the IV is handed over anew with
  // each one.
  const bool opened = state_->WithPacketCipher([&](AesGcm& cipher) {
    return cipher.Open(iv.data(), associated_data, ciphertext, tag.data(), out.data());
  });
  if (!opened) return openssl::Failure("decryption failed");
  return kOk;
}

}  // namespace ovtls
