#pragma once

#include <string>
#include <vector>

#include "keys/mail/entity.h"
#include "proto/email_crypto/fwd.h"

namespace orvane::wmail {

// Cuts the sender's signed manifest down to the copy that `recipient` may hold. No copy has the
// seeds of outside recipients. One for the sender or a delegate of the sender still lists every
// recipient; any other has only the boxes of `sender_entities` and `recipient_entities`, and
// nothing by which to test a guess at the blind copies.
//
// Needs no secret, and takes the signer's key from the manifest itself. Throws if the manifest is
// invalid or the recipient could not read it.
email_crypto::ManifestCiphertextTransport doctor_for_recipient(
    const NormalizedWmailAddress& sender_address, const std::vector<EmailEntity>& sender_entities,
    const NormalizedWmailAddress& recipient, const std::vector<EmailEntity>& recipient_entities,
    const email_crypto::ManifestCiphertextTransport& transport, const std::string& bcc_header);

}  // namespace orvane::wmail
