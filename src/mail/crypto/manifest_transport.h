// What a mail manifest says about itself. Nothing here is authenticated: these are the claims that
// tell a reader whose keys to look up before the manifest can be checked.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/mail/entity.h"
#include "platform/bytes.h"
#include "proto/email_crypto/fwd.h"

namespace orvane::wmail {

using RecipientBox = email_crypto::RecipientBoxes_RecipientBox;

// Where a post-quantum box keeps its two extra values, among its spare bytes.
inline constexpr int kPQCKeyHashSlot = 0;
inline constexpr int kKemCiphertextSlot = 1;

// Where the decrypted manifest says what its visible recipients are, among its spare flags.
inline constexpr int kAllE2EESlot = 0;
inline constexpr int kAllPQCSlot = 1;

bool manifest_is_signed(const email_crypto::ManifestCiphertextTransport& transport);

// The signer's address, unless the manifest was sent on behalf of another.
NormalizedWmailAddress extract_sender_email(
    const email_crypto::ManifestCiphertextTransport& transport);

// An entity with the one signing key that the manifest carries. A signature that verifies under it
// shows that the manifest is consistent, not who made it.
EmailEntity extract_untrusted_signer(const email_crypto::ManifestCiphertextTransport& transport);

NormalizedWmailAddress recipient_address_of(const RecipientBox& box);

// Nothing for a classical box. Throws InternalError for a hash of the wrong length.
std::optional<Hash32> pqc_key_hash_from_box(const RecipientBox& box);

}  // namespace orvane::wmail
