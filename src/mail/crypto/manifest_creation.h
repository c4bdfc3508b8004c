// Making the manifest of a mail: the list of its pieces, encrypted under a fresh key that is boxed
// for each recipient.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keys/mail/entity_with_secrets.h"
#include "orvane/mail_types.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {

using TransportSecrets = email_crypto::ManifestCiphertextTransport::Secrets;

// A mail whose addresses have been resolved.
struct OutgoingMail {
  NormalizedWmailAddress sender_address;
  // What that address stands for; the signer must be among them.
  std::vector<EmailEntity> sender_entities = {};
  // Everyone who gets a box, the sender included. An entity listed twice gets one box; two others
  // with keys under one address are refused, and one with keys takes the place of one without. One
  // without a key is named, but cannot read the mail.
  std::vector<EmailEntity> recipients = {};
  // What readers are told about the recipients that they may know of.
  bool all_e2ee = false;
  bool all_pqc = false;
  std::vector<ManifestEntry> entries = {};
  std::string bcc_header = {};
  // Stored in the clear, for the mail server to deliver to outsiders with.
  std::optional<TransportSecrets> secrets = {};
  uint64_t password_expiration_seconds = 0;
};

// The sender's copy, as a serialized ManifestCiphertextTransport that has passed validation. It
// names every recipient, so each of them must be given a doctored copy. `signer` may be null.
std::string encrypt_maybe_sign_manifest(const OutgoingMail& mail,
                                        const EmailEntityWithSecrets* signer);

}  // namespace orvane::wmail
