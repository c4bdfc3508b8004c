/*
 * Gathers the manifest header, an optional authorship and one recipient's box into a single
 * RecipientSigMaterial message and hashes it with woofSha256. The shorter overload works out the
 * recipient's address from the box and forwards to the longer one, which fills the message. Two
 * parties reach the same hash only if they set the same fields to the same values, so a field
 * added, dropped or merely touched here changes the result for existing mail.
 */
#include "mail/crypto/associated_data.h"

#include "core/proto_values.h"
#include "crypto/asymmetric.h"
#include "crypto/woof_hasher.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {
namespace {

// Parses the key and writes it out again, so that a malformed key throws here instead of being
// hashed.
orvaned::v1::Curve25519PublicKey wellFormed(const orvaned::v1::Curve25519PublicKey& message) {
  orvaned::v1::Curve25519PublicKey key;
  key.set_key(wexabox::encryption::asymmetric::PublicKey::from_string(message.key()).to_string());
  return key;
}

}  // namespace

Hash32 assemble_associated_data(const email_crypto::ManifestCiphertextTransport& transport,
                                const std::optional<Authorship>& authorship,
                                const Hash32& ciphertext_hash, const RecipientBox& box) {
  return assemble_associated_data(transport, authorship, ciphertext_hash, box,
                                  recipient_address_of(box));
}

Hash32 assemble_associated_data(const email_crypto::ManifestCiphertextTransport& transport,
                                const std::optional<Authorship>& authorship,
                                const Hash32& ciphertext_hash, const RecipientBox& box,
                                const NormalizedWmailAddress& recipient_address) {
  // An empty message hashes differently from an absent one, so it matters which fields are touched.
  email_crypto::RecipientSigMaterial material;
  // The id and kid come from the transport, but the key and both addresses come from the caller,
  // so the hash also depends on whom the caller takes the manifest to be from.
  if (authorship) {
    *material.mutable_signer_id() = transport.signer_id();
    *material.mutable_signer_kid() = transport.signer_kid();
    material.mutable_public_signing_key()->set_key(authorship->signer_key.to_string());
    material.mutable_signer_email_address()->set_email(authorship->signer_address.str());
    material.mutable_sender_email_address()->set_email(authorship->sender_address.str());
  }

  *material.mutable_ephemeral_sender_public_encryption_key() =
      wellFormed(transport.ephemeral_sender_public_encryption_key());
  *material.mutable_manifest_ciphertext_hash() = ToProto(ciphertext_hash);
  material.set_manifest_version(transport.version());
  *material.mutable_wtt_root() = transport.wtt_root();
  // A signed manifest goes through the conversion even if its commitment hash is empty. An
  // unsigned one with an empty hash leaves the field absent.
  if (authorship || !transport.bcc_commitment().hash().empty()) {
    *material.mutable_bcc_commitment() = ToProto(FromProto(transport.bcc_commitment()));
  }
  if (transport.has_recipient_sigmat_xport()) {
    *material.mutable_sigmat_xport() = transport.recipient_sigmat_xport();
  }

  *material.mutable_recipient_id() = box.recipient_id();
  *material.mutable_recipient_encryption_kid() = box.recipient_encryption_kid();
  *material.mutable_recipient_public_encryption_key() =
      wellFormed(box.recipient_public_encryption_key());
  material.mutable_recipient_email_address()->set_email(recipient_address.str());
  if (const std::optional<Hash32> pqc_key_hash = pqc_key_hash_from_box(box)) {
    *material.mutable_recipient_pqc_key_hash() = ToProto(*pqc_key_hash);
  }
  return woofSha256(material);
}

}  // namespace orvane::wmail
