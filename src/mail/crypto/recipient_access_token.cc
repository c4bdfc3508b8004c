/*
 * Makes and checks a signed token that ties together a signer, its public key, a recipient, the
 * hash of a manifest's ciphertext and a history tree root. Both directions hash the sigmat with
 * woofSha256 and must use the same signature label.
 */
#include "mail/crypto/recipient_access_token.h"

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "proto/email_crypto/access_token.pb.h"

namespace orvane::wmail {

using email_crypto::RecipientSigchainAccessTokenTransport;

RecipientSigchainAccessTokenTransport make_recipient_sigchain_access_token(
    const email_crypto::EntityID& signer_id, const SigningKeyPair& signing_key,
    const email_crypto::EntityID& recipient_id, const Hash32& manifest_ciphertext_hash,
    const orvaned::v1::HistoryTreeRoot& wtt_root) {
  RecipientSigchainAccessTokenTransport token;
  email_crypto::RecipientSigchainAccessTokenSigmat& sigmat = *token.mutable_sigmat();
  *sigmat.mutable_signer_id() = signer_id;
  sigmat.mutable_public_signing_key()->set_key(signing_key.PublicKey().to_string());
  *sigmat.mutable_recipient_id() = recipient_id;
  *sigmat.mutable_manifest_ciphertext_hash() = ToProto(manifest_ciphertext_hash);
  *sigmat.mutable_wtt_root() = wtt_root;
  // The signature covers the whole sigmat, so each field has to be set by now. A field changed
  // later would alter the hash, and verification would throw.
  token.mutable_signature()->set_sig(
      signing_key.Sign(labels::kSigEmailRecipientSigchainAccessToken, woofSha256(sigmat))
          .to_string());
  return token;
}

void verify_recipient_sigchain_access_token(const wexabox::signing::PublicKey& signer_key,
                                            const RecipientSigchainAccessTokenTransport& token) {
  // Parsing the signature can throw as well as checking it, so both happen inside the try. Other
  // standard exceptions are turned into the kind of error that callers expect.
  try {
    SigningKeyVerifyingOnly(signer_key)
        .Verify(labels::kSigEmailRecipientSigchainAccessToken, woofSha256(token.sigmat()),
                wexabox::signing::DetachedSig::from_string(token.signature().sig()));
  } catch (const ClientException& e) {
    throw WithPrefix(__func__, e);
  } catch (const std::exception& e) {
    OV_THROW(kGeneric, kRecipientAccessToken, e.what());
  }
}

}  // namespace orvane::wmail
