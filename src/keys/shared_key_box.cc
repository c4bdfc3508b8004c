/*
 * Turns a key exchange into a symmetric key and seals or opens a box with it. Each side joins its
 * own private key with the other's public key, so both arrive at the same X25519 secret; the PQC
 * pair also mixes in a KEM secret. The label and context go into the cipher too, so sealer and
 * opener must pass identical values.
 */
#include "keys/shared_key_box.h"

#include "crypto/symmetric.h"
#include "keys/secret_key_seed.h"

namespace orvane::crypto_utils {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;
namespace symmetric = wexabox::encryption::symmetric;

// Seal and Open share this constant because a box carries no note of its algorithm here; boxes
// sealed under another one would no longer open.
constexpr auto kBoxAlgorithm = symmetric::Algorithm::kXChaCha20Poly1305;

std::string Seal(const symmetric::SecretKey& key, std::string_view label, ByteView plaintext,
                 const Hash32& context) {
  return ToString(symmetric::encrypt(key, label, context, plaintext, kBoxAlgorithm));
}

SecretBytes Open(const symmetric::SecretKey& key, std::string_view label, ByteView box,
                 const Hash32& context) {
  Bytes plaintext = symmetric::decrypt(key, label, context, box, kBoxAlgorithm);
  // The return value is built before local destructors run, so the guard wipes this buffer only
  // after the result has been made from it, and also if making it throws.
  const ScopedWipe wipe(plaintext);
  return SecretBytes(plaintext);
}

}  // namespace

std::string BoxSharedKey(const Curve25519KeyPair& sender, const asymmetric::PublicKey& recipient,
                         std::string_view ad_label, ByteView plaintext, const Hash32& context) {
  return Seal(sender.DiffieHellmanExchange(recipient).Seed(), ad_label, plaintext, context);
}

SecretBytes UnboxSharedKey(const asymmetric::PublicKey& sender, const Curve25519KeyPair& recipient,
                           std::string_view ad_label, ByteView box, const Hash32& context) {
  return Open(recipient.DiffieHellmanExchange(sender).Seed(), ad_label, box, context);
}

std::pair<std::string, pqc::Ciphertext> BoxSharedKeyPQC(const Curve25519KeyPair& sender,
                                                        const asymmetric::PublicKey& recipient,
                                                        const pqc::PublicKey& recipient_pq,
                                                        std::string_view kdf_label,
                                                        std::string_view ad_label,
                                                        ByteView plaintext, const Hash32& context) {
  // The context enters twice: here in deriving the key, and again in Seal. The ciphertext made
  // here has to travel with the box, since the recipient cannot rebuild the key without it.
  const pqc::CombinedEncapsulation combined = pqc::encapsulate_and_combine_with_ecdh_secret(
      sender.DiffieHellmanExchange(recipient).Seed(), recipient_pq, context, kdf_label);
  return {Seal(combined.key, ad_label, plaintext, context), combined.ciphertext};
}

SecretBytes UnboxSharedKeyPQC(const asymmetric::PublicKey& sender,
                              const Curve25519KeyPair& recipient, const pqc::KeyPair& recipient_pq,
                              const pqc::Ciphertext& kem_ciphertext, std::string_view kdf_label,
                              std::string_view ad_label, ByteView box, const Hash32& context) {
  // A wrong Kyber768 private key is not reported here. Decapsulation then yields an unrelated
  // secret, and the mismatch shows only when Open fails to decrypt.
  const symmetric::SecretKey key = pqc::decapsulate_and_combine_with_ecdh_secret(
      recipient.DiffieHellmanExchange(sender).Seed(), kem_ciphertext, recipient_pq.private_key,
      context, kdf_label, pqc::Mode::KYBER);
  return Open(key, ad_label, box, context);
}

}  // namespace orvane::crypto_utils
