// Boxes that carry a secret from one key holder to another. Every seed, escrowed device key and
// manifest key travels in one, each use under its own labels.
//
// A box opens only with the sender's public key and the labels and context it was sealed under;
// otherwise wexabox::CryptoException (DECRYPTION_FAILED) is thrown. Either party could have made
// it, so it proves nothing to a third.

#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "crypto/pqc.h"
#include "keys/curve25519_key_pair.h"
#include "platform/bytes.h"

namespace orvane::crypto_utils {

// The time taken depends on the lengths only.
inline bool ConstantEqual(ByteView a, ByteView b) { return ConstantTimeEqual(a, b); }

// Sealed under the X25519 secret of the two parties.
std::string BoxSharedKey(const Curve25519KeyPair& sender,
                         const wexabox::encryption::asymmetric::PublicKey& recipient,
                         std::string_view ad_label, ByteView plaintext, const Hash32& context);
SecretBytes UnboxSharedKey(const wexabox::encryption::asymmetric::PublicKey& sender,
                           const Curve25519KeyPair& recipient, std::string_view ad_label,
                           ByteView box, const Hash32& context);

// Sealed under that secret combined with a Kyber768 one, so the box stays closed until both are
// broken. The recipient needs the box and the KEM ciphertext.
std::pair<std::string, wexabox::pqc::Ciphertext> BoxSharedKeyPQC(
    const Curve25519KeyPair& sender, const wexabox::encryption::asymmetric::PublicKey& recipient,
    const wexabox::pqc::PublicKey& recipient_pq, std::string_view kdf_label,
    std::string_view ad_label, ByteView plaintext, const Hash32& context);
SecretBytes UnboxSharedKeyPQC(const wexabox::encryption::asymmetric::PublicKey& sender,
                              const Curve25519KeyPair& recipient,
                              const wexabox::pqc::KeyPair& recipient_pq,
                              const wexabox::pqc::Ciphertext& kem_ciphertext,
                              std::string_view kdf_label, std::string_view ad_label, ByteView box,
                              const Hash32& context);

}  // namespace orvane::crypto_utils
