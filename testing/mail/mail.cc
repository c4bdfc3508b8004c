/*
 * Makes one recipient's copy of a mail: the manifest is parsed, doctored for that recipient and
 * serialised again, while the encrypted pieces are copied unchanged.
 */
#include "testing/mail/mail.h"

#include "core/proto_util.h"
#include "mail/crypto/doctoring.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::test {
namespace {

// Doctoring looks at nothing but their addresses.
std::vector<wmail::EmailEntity> EntitiesAt(const std::vector<std::string>& addresses) {
  std::vector<wmail::EmailEntity> entities;
  entities.reserve(addresses.size());
  for (const std::string& address : addresses) {
    entities.push_back(wmail::EmailEntity::VirtualEntity(NormalizedWmailAddress(address)));
  }
  return entities;
}

}  // namespace

Mail Deliver(const Mail& sent, const std::string& recipient,
             const std::vector<std::string>& delegates) {
  const auto manifest = ParseProtoOrThrow<email_crypto::ManifestCiphertextTransport>(sent.manifest);
  // The From address and the manifest's signer are both passed for the sender's side, as the two
  // may differ. The blind-copy header is an input here, but the copy returned has it blank.
  const auto doctored = wmail::doctor_for_recipient(
      NormalizedWmailAddress(sent.from),
      EntitiesAt({sent.from, manifest.signer_email_address().email()}),
      NormalizedWmailAddress(recipient), EntitiesAt(delegates), manifest, sent.bcc_header);
  return {.from = sent.from,
          .mailbox = recipient,
          .bcc_header = "",
          .manifest = protoSerializeToString(doctored),
          .pieces = sent.pieces};
}

}  // namespace orvane::test
