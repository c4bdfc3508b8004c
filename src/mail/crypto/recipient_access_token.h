// The sender's statement that it has written to a recipient. Shown it, the key server lets that
// recipient read the sender's chains.

#pragma once

#include "keys/signing_key.h"
#include "proto/email_crypto/fwd.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane::wmail {

email_crypto::RecipientSigchainAccessTokenTransport make_recipient_sigchain_access_token(
    const email_crypto::EntityID& signer_id, const SigningKeyPair& signing_key,
    const email_crypto::EntityID& recipient_id, const Hash32& manifest_ciphertext_hash,
    const orvaned::v1::HistoryTreeRoot& wtt_root);

// Checks the signature only, not what the token is about. Throws ClientException.
void verify_recipient_sigchain_access_token(
    const wexabox::signing::PublicKey& signer_key,
    const email_crypto::RecipientSigchainAccessTokenTransport& token);

}  // namespace orvane::wmail
