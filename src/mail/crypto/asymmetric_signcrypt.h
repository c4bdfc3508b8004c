// Labels, subjects and settings as they are stored: one envelope for each reader, from which that
// reader agrees on the seed that their copy of the item is signcrypted for.
//
// A writer without a signing key, which is the server, signs with a key made of that same seed.
// Anyone who knows the reader's public key can do so: such an item is secret, but not authentic.

#pragma once

#include <string>
#include <vector>

#include "keys/mail/entity_with_secrets.h"
#include "mail/crypto/signcrypt_config.h"
#include "orvane/ids.h"
#include "proto/email_crypto/fwd.h"

namespace orvane::wmail {

// A serialized AsymmetricSigncryptCiphertextTransport. `signer` may be null. Virtual users are
// passed over, so with no other recipient the result is empty; any other recipient must have a key.
std::string asymmetric_encrypt_metadata(const EmailEntity& owner,
                                        const EmailEntityWithSecrets* signer,
                                        const std::vector<EmailEntity>& recipients,
                                        const std::string& plaintext,
                                        const AsymmetricSigncryptConfig& config);

// Opens the first envelope that names `reader`, and throws on any failure. `signer` is null for an
// item that the server wrote. With `reject_insecure` the request is refused, whatever the item.
//
// The envelope must name `owner` as the mailbox that the item belongs to. The server files the
// items, and could otherwise move one between two mailboxes that the reader can both read.
std::string asymmetric_decrypt_metadata(
    const EmailEntity& owner, const EmailEntity* signer, const EmailEntityWithSecrets* reader,
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const AsymmetricSigncryptConfig& config, bool reject_insecure);

// The entity of the seed that `envelope` conveys to `reader`, which holds the key that it names.
// Throws on any failure; the copy that goes with the envelope is signcrypted for that entity.
EmailEntityWithSecrets open_metadata_envelope(
    const email_crypto::AsymmetricSigncryptSigmatTransport& envelope,
    const EmailEntityWithSecrets& reader, const AsymmetricSigncryptConfig& config);

struct MetadataSigner {
  email_crypto::EntityID id;
  NormalizedWmailAddress address;
  OVDeviceID device_id;
};

// Whom the item claims as its signer. Throws ClientException for an item without any copy.
MetadataSigner extract_metadata_signer(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport);

// Whether there are envelopes for exactly the `recipients` that are not virtual, post-quantum ones
// for those who have such a key. Throws ClientException if an address has two.
bool metadata_ciphertext_is_keyed_correctly(
    const email_crypto::AsymmetricSigncryptCiphertextTransport& transport,
    const std::vector<EmailEntity>& recipients);

}  // namespace orvane::wmail
