// The rules that a manifest must meet when it is made, doctored and opened.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/manifest_checks.h"
#include "keys/mail/entity.h"
#include "mail/crypto/manifest_transport.h"
#include "orvane/mail_types.h"
#include "proto/email_crypto/fwd.h"

namespace orvane::wmail {

struct manifestValidationResponse {
  // The reader holds the sender's copy, whose blind copies and recipient list have been checked.
  bool sender_side = false;
  // The sender's copy is of a version whose list of recipients the mail server can rewrite: it
  // opens, but its recipients are not the sender's word.
  bool recipients_unproven = false;

  // Addresses and delegates change after a mail is sent, so at DECRYPT these four are warnings. At
  // the other points they are failures.
  bool signer_not_current_delegate = false;
  bool sender_email_mismatch = false;
  bool signer_email_mismatch = false;
  bool sender_unverified = false;
};

uint64_t get_min_manifest_version(ManifestValidationPoint point);

// Whether `address` is `of_address` or that of one of `entities`. Never for an empty address.
bool is_entity_or_delegate_of(const NormalizedWmailAddress& address,
                              const NormalizedWmailAddress& of_address,
                              const std::vector<EmailEntity>& entities);

// Whether `signer` may sign for `sender`: it is the sender's own address, or one of
// `sender_entities` has the signer's address and id. Never for an empty address.
bool signs_for(const EmailEntity& signer, const NormalizedWmailAddress& sender,
               const std::vector<EmailEntity>& sender_entities);

// Throws at the first rule that is broken. No box is opened, so passing does not yet show that the
// signer wrote the manifest's content.
//
// `sender_address` is the sender that the mail claims and `sender_entities` what it resolved to.
// `signer` is null for an unsigned manifest. `reader`, `reader_box` (the box that the reader opens,
// null when none names it) and `mailbox` matter at DECRYPT only.
manifestValidationResponse validate_manifest(
    const email_crypto::ManifestCiphertextTransport& transport, const std::string& bcc_header,
    const NormalizedWmailAddress& sender_address, const std::vector<EmailEntity>& sender_entities,
    const EmailEntity* signer, const NormalizedWmailAddress& reader, const RecipientBox* reader_box,
    ManifestValidationPoint point, MailboxType mailbox);

}  // namespace orvane::wmail
