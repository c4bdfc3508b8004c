/*
 * Encrypts the list of a mail's piece keys and hashes under a fresh manifest key, then seals that
 * key for each recipient who has an encryption key. The header, the ciphertext and its hash are
 * completed first, because the associated data of each box is computed from them. Boxes follow in
 * address order, each adding its associated data to a list of commitments, and the signer, if
 * there is one, signs that list last. The result goes through validation before it is serialized,
 * so a mail that fails there yields an exception and no bytes.
 */
#include "mail/crypto/manifest_creation.h"

#include <functional>
#include <map>
#include <vector>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/version.h"
#include "crypto/chunk_stream.h"
#include "crypto/labels.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "keys/shared_key_box.h"
#include "mail/crypto/associated_data.h"
#include "mail/crypto/manifest_validation.h"
#include "mail/crypto/recipient_access_token.h"

namespace orvane::wmail {
namespace {

using email_crypto::ManifestCiphertextTransport;

// An entity without a seqno leaves that submessage absent, which keeps it distinct from a seqno of
// zero.
email_crypto::EntitySnapshot snapshotOf(const EmailEntity& entity) {
  email_crypto::EntitySnapshot snapshot;
  if (entity.has_seqno()) snapshot.mutable_user_sigchain_seqno()->set_seqno(entity.get_seqno());
  snapshot.mutable_adn()->set_adn(entity.get_adn());
  return snapshot;
}

std::string encryptEntries(const OutgoingMail& mail, const chunk_aes::Key& key) {
  email_crypto::Manifest manifest;
  for (const ManifestEntry& piece : mail.entries) {
    email_crypto::Manifest::Entry& entry = *manifest.add_entries();
    entry.set_key(ToString(piece.key));
    *entry.mutable_ciphertext_hash() = ToProto(piece.ciphertext_hash);
  }
  // The spare booleans are told apart by position alone, so the two calls below must stay in slot
  // order: all_e2ee lands at index 0 and all_pqc at index 1.
  static_assert(kAllE2EESlot == 0 && kAllPQCSlot == 1);
  manifest.mutable_spare_fields()->add_spare_bool(mail.all_e2ee);
  manifest.mutable_spare_fields()->add_spare_bool(mail.all_pqc);

  std::string plaintext = protoSerializeToString(manifest);
  const ScopedWipe wipe(plaintext);
  // Must follow serialization, or blank keys would be sealed. The caller's own copies in
  // `mail.entries` are left as they are.
  for (auto& entry : *manifest.mutable_entries()) Wipe(*entry.mutable_key());
  return chunk_aes::encrypt(key, plaintext);
}

// Holds the secrets of one manifest while its boxes are made.
class ManifestWriter {
 public:
  ManifestWriter(const OutgoingMail& mail, const EmailEntityWithSecrets* signer) {
    transport_.set_version(get_current_manifest_version());
    // Calling the mutable accessor is enough to make a submessage present, though empty.
    transport_.mutable_wtt_root();
    transport_.mutable_recipient_boxes();
    transport_.set_password_expiration_seconds(mail.password_expiration_seconds);
    if (mail.secrets) *transport_.mutable_secrets() = *mail.secrets;
    transport_.mutable_ephemeral_sender_public_encryption_key()->set_key(
        ephemeral_.PublicKey().to_string());
    transport_.set_ciphertext(encryptEntries(mail, manifest_key_));
    // Kept because each keyed box needs it again, for its associated data and its access token.
    ciphertext_hash_ = wexabox::sha256::sha256(transport_.ciphertext());
    // Without a signer there is no authorship, no BCC commitment and, in Finish, no signature over
    // the recipients.
    if (signer) {
      nameSigner(*signer, mail.sender_address);
      commitToBlindCopies(mail.bcc_header);
    }
  }

  // To be called in the order of the addresses.
  void AddBox(const EmailEntity& recipient) {
    RecipientBox& box = *transport_.mutable_recipient_boxes()->add_boxes();
    *box.mutable_recipient_id() = recipient.get_entity_id();
    box.mutable_recipient_email_address()->set_email(recipient.get_email_address());
    // A keyless recipient stays listed by id and address but adds no commitment, so the signature
    // made in Finish does not cover that box.
    if (!recipient.has_encryption_key()) return;

    // The keys are named before the associated data is computed, which binds the box to them. The
    // KEM ciphertext and key box are added afterwards; a reader recomputes the same data from the
    // full box, so it must not depend on those two.
    nameKeys(recipient, box);
    const Hash32 associated_data =
        assemble_associated_data(transport_, authorship_, ciphertext_hash_, box);
    *commitments_.add_recipient_commitments() = ToProto(associated_data);
    sealManifestKey(recipient, associated_data, box);
    if (signing_key_ && entity_is_e2ee(recipient.get_entity_type())) {
      *box.mutable_recipient_sigchain_access_token() = make_recipient_sigchain_access_token(
          transport_.signer_id(), *signing_key_, recipient.get_entity_id(), ciphertext_hash_,
          transport_.wtt_root());
    }
  }

  // Call once, after the last AddBox: the signature covers the commitments in the order they were
  // added. The returned reference points into this writer.
  const ManifestCiphertextTransport& Finish() {
    if (signing_key_) {
      transport_.mutable_recipient_commitment_signature()->set_sig(
          signing_key_->Sign(labels::kSigEmailRecipientCommitment, woofSha256(commitments_))
              .to_string());
    }
    return transport_;
  }

 private:
  void nameSigner(const EmailEntityWithSecrets& signer, const NormalizedWmailAddress& sender) {
    const DeviceSigningKeyPair& device_key = signer.get_current_signing_keypair();
    // Points into `signer`, which therefore has to outlive the writer.
    signing_key_ = &device_key.get_keypair();
    authorship_ = Authorship{sender, signer.get_normalized_address(), signing_key_->PublicKey()};

    *transport_.mutable_signer_id() = signer.get_entity_id();
    *transport_.mutable_signer_kid() = device_key.to_public_key().get_kid();
    transport_.mutable_signer_email_address()->set_email(signer.get_email_address());
    transport_.mutable_public_signing_key()->set_key(authorship_->signer_key.to_string());
    *transport_.mutable_signer_snapshot() = snapshotOf(signer);
    if (sender != signer.get_normalized_address()) {
      transport_.mutable_sender_email_address()->set_email(sender.str());
    }
  }

  // Publishes an HMAC of the BCC header under a random key, so that a copy stripped of the key
  // does not let its holder test guesses at the header. It runs for an empty header too, and
  // before the first box, whose associated data includes the commitment.
  void commitToBlindCopies(const std::string& bcc_header) {
    const Secret32 key = wexabox::random::random_secret();
    transport_.set_bcc_commitment_key(ToString(key));
    *transport_.mutable_bcc_commitment() = ToProto(wexabox::sha256::hmac_sha256(key, bcc_header));
  }

  static void nameKeys(const EmailEntity& recipient, RecipientBox& box) {
    const EmailX25519PublicKey& key = recipient.get_latest_encryption_key();
    *box.mutable_recipient_encryption_kid() = key.get_kid();
    box.mutable_recipient_public_encryption_key()->set_key(key.get_public_key().to_string());
    *box.mutable_recipient_snapshot() = snapshotOf(recipient);
    if (recipient.has_pqc_encryption_key()) {
      // The hash has to be the first spare entry, as sealManifestKey appends the KEM ciphertext
      // behind it. A classical recipient gets neither, and the opening code picks its scheme by
      // whether the hash is there.
      static_assert(kPQCKeyHashSlot == 0);
      box.mutable_spare_fields()->add_spare_bytes(
          ToString(woofSha256(recipient.get_latest_pqc_encryption_key().to_proto())));
    }
  }

  void sealManifestKey(const EmailEntity& recipient, const Hash32& associated_data,
                       RecipientBox& box) const {
    std::string content = keyBoxContent(associated_data);
    const ScopedWipe wipe(content);
    const auto& key = recipient.get_latest_encryption_key().get_public_key();
    if (!recipient.has_pqc_encryption_key()) {
      box.set_key_box(crypto_utils::BoxSharedKey(ephemeral_, key, labels::kKdfEmailBoxSharedKey,
                                                 content, associated_data));
      return;
    }
    auto [sealed, kem_ciphertext] = crypto_utils::BoxSharedKeyPQC(
        ephemeral_, key, recipient.get_latest_pqc_encryption_key().get_public_key(),
        labels::kKdfEmailCombinePQCAndDH, labels::kKdfEmailBoxSharedKeyPQC, content,
        associated_data);
    box.set_key_box(std::move(sealed));
    static_assert(kKemCiphertextSlot == 1);
    box.mutable_spare_fields()->add_spare_bytes(kem_ciphertext.to_string());
  }

  std::string keyBoxContent(const Hash32& associated_data) const {
    email_crypto::RecipientBoxes::RecipientKeyBox content;
    content.set_manifest_key(ToString(manifest_key_));
    // Fires after the return value has been serialized, so the caller receives the whole key and
    // has to wipe that string itself.
    const ScopedWipe wipe(*content.mutable_manifest_key());
    if (signing_key_) {
      content.mutable_detached_signature()->set_sig(
          signing_key_->Sign(labels::kKdfEmailSignedManifest, associated_data).to_string());
    }
    return protoSerializeToString(content);
  }

  const chunk_aes::Key manifest_key_ = chunk_aes::generate_key();
  const Curve25519KeyPair ephemeral_ = Curve25519KeyPair::KeyGen();
  // Both are set for a signed manifest.
  const SigningKeyPair* signing_key_ = nullptr;
  std::optional<Authorship> authorship_;

  ManifestCiphertextTransport transport_;
  Hash32 ciphertext_hash_{};
  email_crypto::RecipientCommitmentSigMaterial commitments_;
};

// Each address gets one box, as readers and validation find boxes by address. An entity listed
// again under its address is the same recipient; another one with keys under it would lose its
// box without a word, so it is refused. A keyless stand-in, as a draft has for each recipient,
// gives way to an entity that can read, as a delegate of the mailbox that the draft is from.
std::vector<std::reference_wrapper<const EmailEntity>> boxedInAddressOrder(
    const std::vector<EmailEntity>& recipients) {
  // The map both removes duplicates and sorts: Carol, Bob, Alice, Bob comes out as Alice, Bob,
  // Carol.
  std::map<NormalizedWmailAddress, const EmailEntity*> by_address;
  for (const EmailEntity& recipient : recipients) {
    const auto [first, inserted] =
        by_address.emplace(recipient.get_normalized_address(), &recipient);
    if (inserted || first->second->equals(recipient.get_entity_id())) continue;
    // A keyless newcomer is dropped whatever holds the address, so the throw below is reached only
    // by two different entities that both have keys. Bob then a draft keeps Bob; a draft then Bob
    // falls through to the replacement.
    if (!recipient.has_encryption_key()) continue;
    if (first->second->has_encryption_key()) {
      OV_THROW(kGeneric, kNone,
               "two recipients under one address: ", recipient.get_email_address());
    }
    first->second = &recipient;
  }
  std::vector<std::reference_wrapper<const EmailEntity>> ordered;
  ordered.reserve(by_address.size());
  for (const auto& [address, recipient] : by_address) ordered.emplace_back(*recipient);
  return ordered;
}

}  // namespace

std::string encrypt_maybe_sign_manifest(const OutgoingMail& mail,
                                        const EmailEntityWithSecrets* signer) {
  ManifestWriter writer(mail, signer);
  for (const EmailEntity& recipient : boxedInAddressOrder(mail.recipients)) {
    writer.AddBox(recipient);
  }
  const ManifestCiphertextTransport& transport = writer.Finish();

  // No reader or box is passed, as nobody is opening the mail yet. A signer who is not a current
  // delegate of the sender address is refused here.
  validate_manifest(transport, mail.bcc_header, mail.sender_address, mail.sender_entities, signer,
                    /*reader=*/NormalizedWmailAddress(""), /*reader_box=*/nullptr,
                    ManifestValidationPoint::CREATE_MANIFEST, MailboxType::NONE);
  return protoSerializeToString(transport);
}

}  // namespace orvane::wmail
