/*
 * Derives keys and seals boxes, passing label and context to the cipher as associated data, so
 * that they are authenticated but not stored. A bound box puts a commitment where the context
 * would go; the commitment covers the context and the plaintext and travels at the end of the box.
 * Opening one therefore takes two steps: the cipher authenticates the box with the commitment it
 * carries, then the commitment is computed again from the caller's context and the decrypted
 * content.
 */
#include "crypto/symmetric.h"

#include "crypto/random.h"
#include "crypto/sha256.h"

namespace orvane::wexabox::encryption::symmetric {
namespace {

using ovtls::SymmetricKey;
using Detached = SymmetricKey::Detached;

// A bound box is the encryption of (plaintext, opener), its nonce and tag, and the commitment.
constexpr size_t kOpenerSize = Secret32::size();
// 40 bytes of nonce and tag plus 32 of commitment make 72.
constexpr size_t kBoundTrailerSize = sizeof(Detached) + sizeof(Hash32);

// The random opener keeps the commitment from revealing anything about the plaintext.
Hash32 Commit(ByteView opener, const Hash32& context, ByteView plaintext) {
  // Context and plaintext hash have 32 bytes each, so the joined message can be split in one way
  // only.
  return sha256::hmac_sha256(opener, Concat({context, sha256::sha256(plaintext)}));
}

}  // namespace

SecretKey derive_key(ByteView input, std::string_view label, const Hash32& context) {
  util::check_size(input.size(), SecretKey::kSize, "wexabox_derive_key: input key size",
                   util::ThrowIf::LESS);
  return SecretKey(value_or_throw(SymmetricKey::Derive(input, context, label), "wexabox_derive_key",
                                  PRIMITIVE_FAILED));
}

SecretKey derive_key(const SecretKey& input, std::string_view label, const Hash32& context) {
  return derive_key(input.bytes(), label, context);
}

SecretKey derive_key(const signing::PrivateKey& input, std::string_view label,
                     const Hash32& context) {
  // Without its header the key is 64 bytes, seed then public key, and both halves enter the
  // derivation.
  return derive_key(ByteView(input.bytes()).subspan(kKeyHeaderSize), label, context);
}

std::array<uint8_t, 64> make_associated_data(std::string_view label, const Hash32& context) {
  return sha256::label_hash(label, context);
}

Bytes encrypt(const SecretKey& key, std::string_view label, const Hash32& context,
              ByteView plaintext, Algorithm algorithm) {
  Bytes box(SymmetricKey::CiphertextSizeEstimate(plaintext.size()));
  // The buffer starts at the estimated size; Encrypt returns the size it used, and the box is cut
  // to that.
  box.resize(value_or_throw(
      key.ovkey().Encrypt(box, plaintext, make_associated_data(label, context), algorithm),
      "encrypt", ENCRYPTION_FAILED));
  return box;
}

Bytes decrypt(const SecretKey& key, std::string_view label, const Hash32& context, ByteView box,
              Algorithm algorithm) {
  // A box of exactly 40 bytes passes: it holds an empty plaintext.
  require(box.size() >= sizeof(Detached), "decrypt", BUFFER_TOO_SMALL);
  Bytes plaintext(SymmetricKey::PlaintextSize(box.size()));
  require(key.ovkey().Decrypt(plaintext, box, make_associated_data(label, context), algorithm),
          "decrypt", DECRYPTION_FAILED);
  return plaintext;
}

Bytes encrypt_with_bound_key(const SecretKey& key, std::string_view label, const Hash32& context,
                             ByteView plaintext, Algorithm algorithm) {
  const Secret32 opener = random::random_secret();
  const Hash32 commitment = Commit(opener, context, plaintext);
  SecretBytes content;
  // Room for both parts at once, so that neither append has to move the plaintext to a new buffer.
  content.reserve(plaintext.size() + kOpenerSize);
  content.append(plaintext);
  content.append(opener);

  // The trailer's room is included, so the appends below fit without growing the box. For a
  // 10-byte plaintext, content has 42 bytes and the box 42 + 72 = 114.
  Bytes box(SymmetricKey::CiphertextSizeEstimateDetached(content.size()) + kBoundTrailerSize);
  Detached detached;
  box.resize(value_or_throw(
      key.ovkey().EncryptDetached(box, detached, content, make_associated_data(label, commitment),
                                  algorithm),
      "wexabox_encrypt_with_bound_key", ENCRYPTION_FAILED));
  Append(box, detached);
  Append(box, commitment);
  return box;
}

Bytes decrypt_with_bound_key(const SecretKey& key, std::string_view label, const Hash32& context,
                             ByteView box, Algorithm algorithm) {
  constexpr std::string_view kOperation = "wexabox_decrypt_with_bound_key";
  // 32 + 72 = 104 bytes, the size for an empty plaintext. The subtractions below rely on this
  // check.
  require(box.size() >= kOpenerSize + kBoundTrailerSize, kOperation, BUFFER_TOO_SMALL);
  const ByteView ciphertext = box.first(box.size() - kBoundTrailerSize);
  // In a box of 114 bytes the ciphertext is bytes 0 to 41, nonce and tag are 42 to 81, and the
  // commitment is 82 to 113.
  const auto detached = ToArray<sizeof(Detached)>(box.subspan(ciphertext.size(), sizeof(Detached)));
  const Hash32 commitment = ToArray<sizeof(Hash32)>(box.last(sizeof(Hash32)));

  SecretBytes content(SymmetricKey::PlaintextSizeDetached(ciphertext.size()));
  // The commitment is still unchecked here, but as associated data it makes decryption fail if it
  // was altered.
  require(key.ovkey().DecryptDetached(content, ciphertext, make_associated_data(label, commitment),
                                      detached, algorithm),
          kOperation, DECRYPTION_FAILED);
  const ByteView plaintext = ByteView(content).first(content.size() - kOpenerSize);
  const ByteView opener = ByteView(content).last(kOpenerSize);
  // A wrong context gets this far, since the cipher never saw the context itself. The plaintext
  // must not be returned before this comparison.
  const_time_equal_or_throw(commitment, Commit(opener, context, plaintext), MAC_MISMATCH);
  return ToBytes(plaintext);
}

void const_time_equal_or_throw(const Hash32& a, const Hash32& b, WexaboxError code) {
  require(ConstantTimeEqual(a, b), "const_time_equal_or_throw", code);
}

}  // namespace orvane::wexabox::encryption::symmetric
