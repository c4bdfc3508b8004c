/*
 * Turns the protobuf fields of a manifest and its recipient boxes into address, entity and hash
 * values, without looking up a key or verifying a signature.
 */
#include "mail/crypto/manifest_transport.h"

#include "core/proto_util.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {

using email_crypto::ManifestCiphertextTransport;

// Goes by the device ID alone: an unset signer_kid reads as a default message, so it counts as
// unsigned even if other signer fields are filled.
bool manifest_is_signed(const ManifestCiphertextTransport& transport) {
  return !transport.signer_kid().device_id().empty();
}

NormalizedWmailAddress extract_sender_email(const ManifestCiphertextTransport& transport) {
  const std::string& sender = transport.sender_email_address().email();
  // A sender field that is present but empty falls back to the signer too.
  return NormalizedWmailAddress(sender.empty() ? transport.signer_email_address().email() : sender);
}

EmailEntity extract_untrusted_signer(const ManifestCiphertextTransport& transport) {
  const email_crypto::SigningKID& kid = transport.signer_kid();
  // CURRENT_KEY is set without a lookup, so it says nothing about revocation.
  const DeviceSigningPublicKey key(
      OVDeviceID(kid.device_id()), kid.kid().key_generation(),
      wexabox::signing::PublicKey::from_string(transport.public_signing_key().key()),
      KeyValidity::CURRENT_KEY);
  const email_crypto::EntitySnapshot& snapshot = transport.signer_snapshot();
  return EmailEntity(NormalizedWmailAddress(transport.signer_email_address().email()),
                     transport.signer_id(), /*encryption_key=*/std::nullopt,
                     /*pqc_encryption_key=*/std::nullopt, {key},
                     snapshot.user_sigchain_seqno().seqno(), snapshot.adn().adn(),
                     /*fingerprint=*/std::nullopt, /*is_delegate=*/false);
}

// checkBoxes sorts by this address, so a change in normalization can change the order that the
// signature covers.
NormalizedWmailAddress recipient_address_of(const RecipientBox& box) {
  return NormalizedWmailAddress(box.recipient_email_address().email());
}

std::optional<Hash32> pqc_key_hash_from_box(const RecipientBox& box) {
  const std::string& hash = SpareBytesAt(box.spare_fields(), kPQCKeyHashSlot);
  // Must come before the conversion, which would throw on zero bytes.
  if (hash.empty()) return std::nullopt;
  return protoBytesToHash(hash);
}

}  // namespace orvane::wmail
