// Signing an item and encrypting it, with its signature, under a symmetric key. The signature
// covers that key too, so a reader cannot pass the item on as if it had been written for another.

#pragma once

#include <string>
#include <string_view>

#include "keys/mail/entity_with_secrets.h"
#include "keys/secret_key.h"
#include "mail/crypto/signcrypt_config.h"
#include "proto/email_crypto/fwd.h"

namespace orvane::wmail {

// To whole blocks of 16 bytes, which blurs the length of short items.
std::string pad_metadata(const std::string& plaintext);
// Throws ClientException for bad padding.
std::string unpad_metadata(const std::string& padded);

// `header` is authenticated, and not part of the result.
std::string signcrypt(const DeviceSigningKeyPair& signer, const SecretKey& key,
                      std::string_view signature_label, const std::string& plaintext,
                      const email_crypto::SigncryptSigTransport& header);
// Throws unless all five arguments fit together.
std::string designcrypt(const DeviceSigningPublicKey& signer, const SecretKey& key,
                        std::string_view signature_label, const std::string& ciphertext,
                        const email_crypto::SigncryptSigTransport& header);

// Pads the item and signcrypts it for the holders of the latest seed of `encryption_entity`.
email_crypto::SigncryptCiphertextTransport encrypt_and_sign_metadata(
    const EmailEntityWithSecrets& signer, const EmailEntityWithSecrets& encryption_entity,
    const std::string& plaintext, const SigncryptConfig& config);
std::string decrypt_and_verify_metadata(const EmailEntity& signer,
                                        const EmailEntityWithSecrets& reader,
                                        const email_crypto::SigncryptCiphertextTransport& transport,
                                        const SigncryptConfig& config);

}  // namespace orvane::wmail
