// What ties a recipient's box to its manifest. The sender signs it and seals the box under it; it
// is never sent, so a reader who arrives at another value cannot open the box.

#pragma once

#include <optional>

#include "crypto/signing.h"
#include "keys/mail/address.h"
#include "mail/crypto/manifest_transport.h"

namespace orvane::wmail {

// Who a signed manifest is taken to be from.
struct Authorship {
  NormalizedWmailAddress sender_address;
  NormalizedWmailAddress signer_address;
  wexabox::signing::PublicKey signer_key;
};

// Covers the header of `transport` and the recipient and public keys of `box`, but no other box.
// `ciphertext_hash` is the SHA-256 of the transport's ciphertext. Throws if a key or a hash among
// those fields is malformed.
Hash32 assemble_associated_data(const email_crypto::ManifestCiphertextTransport& transport,
                                const std::optional<Authorship>& authorship,
                                const Hash32& ciphertext_hash, const RecipientBox& box);
// The same, for a caller that holds `recipient_address_of(box)` already.
Hash32 assemble_associated_data(const email_crypto::ManifestCiphertextTransport& transport,
                                const std::optional<Authorship>& authorship,
                                const Hash32& ciphertext_hash, const RecipientBox& box,
                                const NormalizedWmailAddress& recipient_address);

}  // namespace orvane::wmail
