/*
 * Validates a signed manifest and returns a copy reduced for one recipient, leaving the input
 * untouched. Validation and the search for the recipient's box come first, so nothing is cut from
 * a manifest that fails either. The copy then takes one of two routes: on the sender's side every
 * box stays but some lose their sealed parts, while for anyone else the boxes are rebuilt from the
 * allowed ones alone.
 */
#include "mail/crypto/doctoring.h"

#include <algorithm>

#include "core/exceptions.h"
#include "core/key_access_error.h"
#include "keys/mail/recipient_box.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/crypto/manifest_validation.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {
namespace {

using email_crypto::ManifestCiphertextTransport;

constexpr char kOperation[] = "doctor_for_recipient";

// What is left still lets the sender check the list of recipients.
void removeSealedKey(RecipientBox& box) {
  box.clear_key_box();
  box.clear_recipient_sigchain_access_token();
  // The slot is emptied in place, so the other spare entries keep their indexes. The size test is
  // needed because a box may have too few entries to reach it.
  if (box.spare_fields().spare_bytes_size() > kKemCiphertextSlot) {
    box.mutable_spare_fields()->mutable_spare_bytes(kKemCiphertextSlot)->clear();
  }
}

// The bcc commitment itself stays, because assemble_associated_data hashes it and the recipient
// would otherwise arrive at another value. Only what goes with it is removed.
void removeCommitmentOpenings(ManifestCiphertextTransport& transport) {
  transport.clear_bcc_commitment_key();
  transport.clear_recipient_commitment();
  transport.clear_recipient_commitment_key();
  transport.clear_recipient_commitment_signature();
}

void checkDeliverable(const RecipientBox& box) {
  const std::string& address = box.recipient_email_address().email();
  if (entity_is_virtual(box)) {
    if (box.key_box().empty()) return;
    OV_THROW_AS(kOperation, kGeneric, kNone, "virtual users cannot have keys: ", address);
  }
  if (!box.key_box().empty()) return;
  // An end-to-end user without a public key gets an error type of its own, so a caller can tell
  // this case from a box that was simply never filled.
  if (parse_entity_type(box.recipient_id().type()) == EntityType::E2E_USER &&
      box.recipient_public_encryption_key().key().empty()) {
    throw KeyAccessError(ErrorCode::kUserStranded, "no public key found in box, user stranded?");
  }
  OV_THROW_AS(kOperation, kGeneric, kNone,
              "cannot send email with empty box; was it supposed to be a draft? ", address);
}

}  // namespace

ManifestCiphertextTransport doctor_for_recipient(const NormalizedWmailAddress& sender_address,
                                                 const std::vector<EmailEntity>& sender_entities,
                                                 const NormalizedWmailAddress& recipient,
                                                 const std::vector<EmailEntity>& recipient_entities,
                                                 const ManifestCiphertextTransport& transport,
                                                 const std::string& bcc_header) {
  // An unsigned manifest has no key to parse.
  check_nonempty(transport.signer_id().id(), "signer ID in signed email");
  const EmailEntity signer = extract_untrusted_signer(transport);
  validate_manifest(transport, bcc_header, sender_address, sender_entities, &signer, recipient,
                    /*reader_box=*/nullptr, ManifestValidationPoint::DOCTOR, MailboxType::NONE);

  const auto& boxes = transport.recipient_boxes().boxes();
  // The sender needs a box as well, since this test runs before the two routes part.
  if (std::ranges::count(boxes, recipient, recipient_address_of) == 0) {
    OV_THROW(kNoRecipientBox, kNone, "no recipient box found for: ", recipient.str());
  }
  const auto isAllowed = [&](const RecipientBox& box) {
    const NormalizedWmailAddress address = recipient_address_of(box);
    return is_entity_or_delegate_of(address, recipient, recipient_entities) ||
           is_entity_or_delegate_of(address, recipient, sender_entities);
  };

  ManifestCiphertextTransport copy = transport;
  // Cleared before the branch, so that both kinds of copy lose them.
  copy.clear_secrets();
  copy.clear_password_expiration_seconds();
  if (is_entity_or_delegate_of(recipient, sender_address, sender_entities)) {
    for (RecipientBox& box : *copy.mutable_recipient_boxes()->mutable_boxes()) {
      // With boxes for sender A and for B and C, and no delegates, A's copy lists all three, but
      // B's and C's have no key box.
      if (!isAllowed(box)) removeSealedKey(box);
    }
    return copy;
  }

  removeCommitmentOpenings(copy);
  copy.clear_recipient_boxes();
  // Iterates over the boxes of the input, as those of the copy have just been cleared. Boxes that
  // are not allowed are skipped before the check, so an empty box of another recipient does not
  // stop this delivery.
  for (const RecipientBox& box : boxes) {
    if (!isAllowed(box)) continue;
    checkDeliverable(box);
    *copy.mutable_recipient_boxes()->add_boxes() = box;
  }
  return copy;
}

}  // namespace orvane::wmail
