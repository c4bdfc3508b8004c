#include "mail/crypto/manifest_validation.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/version.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "keys/mail/recipient_box.h"
#include "mail/crypto/associated_data.h"
#include "mail/crypto/recipient_access_token.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {
namespace {

using email_crypto::ManifestCiphertextTransport;
using wexabox::sha256::hmac_sha256;
using X25519PublicKey = wexabox::encryption::asymmetric::PublicKey;

constexpr char kOperation[] = "validate_manifest";

constexpr uint64_t kMinDoctorVersion = 22;
constexpr uint64_t kMinDecryptVersion = 20;
// Before this version the sender committed to the recipients with a MAC.
constexpr uint64_t kFirstVersionWithSignedCommitment = 21;

// The context of every box holds the same part of the header, so each box hashes it again. A
// sender's ids and addresses come nowhere near this; above it, boxes that the mail server plants
// would cost what it adds to that part rather than what they hold.
constexpr size_t kMaxSharedContextBytes = size_t{4} << 10;

constexpr uint64_t kMinPasswordExpirationSeconds = uint64_t{60} * 60;
constexpr uint64_t kMaxPasswordExpirationSeconds = uint64_t{30} * 24 * 60 * 60;

template <typename... Pieces>
[[noreturn]] void refuse(const Pieces&... pieces) {
  OV_THROW_AS(kOperation, kInvalidManifest, kNone, pieces...);
}

bool isKnownEntityType(uint32_t type) {
  return static_cast<uint32_t>(parse_entity_type(type)) == type;
}

void checkVersion(uint64_t version, ManifestValidationPoint point) {
  const uint64_t minimum = get_min_manifest_version(point);
  if (version < minimum) {
    OV_THROW_AS(kOperation, kUpgradeRequired, kNone,
                "mail received with manifest version too old: ", version, ", min version ", minimum,
                " in validation point ", point);
  }
  if (version > get_current_manifest_version()) {
    OV_THROW_AS(kOperation, kUnknownManifestVersion, kNone,
                "unrecognized manifest version: ", version);
  }
}

void checkNamesNoSigner(const ManifestCiphertextTransport& transport) {
  const std::pair<bool, const char*> fields[] = {
      {transport.has_signer_id(), "signer ID"},
      {transport.has_public_signing_key(), "public signing key"},
      {transport.has_signer_kid(), "signing kid"},
      {transport.has_signer_email_address(), "signer email"},
      {transport.has_sender_email_address(), "sender email"},
  };
  for (const auto& [present, name] : fields) {
    if (present) refuse(name, " should not be present on unsigned mail");
  }
}

void checkNamesSigner(const ManifestCiphertextTransport& transport, const EmailEntity& signer) {
  const email_crypto::EntityID& id = transport.signer_id();
  check_nonempty(id.id(), "signer ID in signed email");
  if (id.id() != signer.get_entity_id().id()) {
    refuse("manifest signer entity ID does not match provided signer");
  }
  if (!isKnownEntityType(id.type())) refuse("Unrecognized signer entity type: ", id.type());
  const EntityType type = parse_entity_type(id.type());
  if (type == EntityType::EXTERNAL) refuse("Signer entity type must not be external");
  if (type != signer.get_entity_type()) {
    refuse("manifest singer entity type does not match provided signer");
  }

  const uint32_t key_type = transport.signer_kid().kid().key_type();
  if (parse_key_type(key_type) != KeyType::DEVICE) {
    refuse("Only DEVICE keys are currently supported for signer, found key of type ",
           parse_key_type(key_type), " (", key_type, ")");
  }
}

// Whether the signer may send from the address that the mail claims.
manifestValidationResponse checkAddresses(const ManifestCiphertextTransport& transport,
                                          const NormalizedWmailAddress& sender,
                                          const std::vector<EmailEntity>& sender_entities,
                                          const EmailEntity& signer,
                                          ManifestValidationPoint point) {
  const auto warnOrRefuse = [point](bool broken, const auto&... reason) {
    if (broken && point != ManifestValidationPoint::DECRYPT) refuse(reason...);
    return broken;
  };
  const NormalizedWmailAddress& signer_address = signer.get_normalized_address();
  manifestValidationResponse response;

  const std::string& stated_signer = transport.signer_email_address().email();
  check_nonempty(stated_signer, "signer email address");
  response.signer_email_mismatch =
      warnOrRefuse(stated_signer != signer_address.str(),
                   "manifest signer email address does not match provided signer");

  const NormalizedWmailAddress stated_sender = extract_sender_email(transport);
  check_nonempty(stated_sender.str(), "sender email address");
  response.sender_unverified =
      warnOrRefuse(sender_entities.empty(), "identity of sender cannot be verified");
  response.sender_email_mismatch = warnOrRefuse(
      stated_sender != sender, "manifest sender email address does not match provided sender");

  check_size(transport.public_signing_key().key(), wexabox::signing::PublicKey::kSize,
             "public signing key");

  // The members of a group are not among its entities.
  const bool from_group = !sender_entities.empty() &&
                          sender_entities.front().get_entity_type() == EntityType::E2E_GROUP;
  // The mail server doctors a copy knowing the delegates' addresses only; the sender and the
  // reader know their users.
  const bool may_sign = point == ManifestValidationPoint::DOCTOR
                            ? is_entity_or_delegate_of(signer_address, sender, sender_entities)
                            : signs_for(signer, sender, sender_entities);
  response.signer_not_current_delegate =
      warnOrRefuse(!from_group && !may_sign, point, " signer: ", signer_address.str(),
                   " is not a current delegate member for: ", sender.str());
  return response;
}

// `in_use` is false for the boxes that a reader has no business with.
void validate_box(const RecipientBox& box, const std::optional<Authorship>& authorship,
                  bool in_use) {
  check_nonempty(box.recipient_id().id(), "box recipient ID");
  if (const uint32_t type = box.recipient_id().type(); !isKnownEntityType(type)) {
    OV_THROW(kInvalidManifest, kNone, "Unrecognized recipient entity type: ", type);
  }
  check_nonempty(box.recipient_email_address().email(), "box recipient email");

  // Drafts and virtual users have no keys, and doctoring empties the boxes of others.
  const std::string& public_key = box.recipient_public_encryption_key().key();
  const bool must_be_sealed = in_use && !entity_is_virtual(box) && !public_key.empty();
  if (!must_be_sealed && box.key_box().empty()) return;

  check_nonempty(box.key_box(), "key box");
  check_size(public_key, X25519PublicKey::kSize, "box recipient public key");
  if (has_pqc_key_type(box)) {
    check_size(SpareBytesAt(box.spare_fields(), kPQCKeyHashSlot), sizeof(Hash32),
               "box recipient PQC key hash");
    check_size(SpareBytesAt(box.spare_fields(), kKemCiphertextSlot),
               wexabox::pqc::Ciphertext::kSize, "box recipient PQC KEM ciphertext");
  }

  const auto& token = box.recipient_sigchain_access_token();
  if (!authorship) {
    check_size(token.signature().sig(), 0, "box recipient sigchain access token");
  } else if (in_use && entity_is_e2e(box)) {
    verify_recipient_sigchain_access_token(authorship->signer_key, token);
  }
}

// The bytes of the header that assemble_associated_data copies into the context of every box, bar
// those of a fixed size.
void checkSharedContext(const ManifestCiphertextTransport& transport,
                        const std::optional<Authorship>& authorship) {
  size_t bytes =
      transport.wtt_root().ByteSizeLong() + transport.recipient_sigmat_xport().ByteSizeLong();
  if (authorship) {
    bytes += transport.signer_id().ByteSizeLong() + transport.signer_kid().ByteSizeLong() +
             authorship->sender_address.str().size() + authorship->signer_address.str().size();
  }
  if (bytes > kMaxSharedContextBytes) {
    refuse("header part shared by every recipient box is ", bytes, " bytes, above ",
           kMaxSharedContextBytes);
  }
}

// Returns what the signer must have committed to, if these are all the boxes; nothing unless
// `commit`, as only the sender's side compares it. `reader_box` is the box that the reader opens at
// DECRYPT.
email_crypto::RecipientCommitmentSigMaterial checkBoxes(
    const ManifestCiphertextTransport& transport, const std::optional<Authorship>& authorship,
    const RecipientBox* reader_box, ManifestValidationPoint point, bool commit) {
  // Every box is checked, also one that shares its normal address with another: a keyless one
  // stands outside the signature, and a second keyed one adds a commitment the sender never made.
  struct AddressedBox {
    NormalizedWmailAddress address;
    const RecipientBox* box;
  };
  const auto& boxes = transport.recipient_boxes().boxes();
  std::vector<AddressedBox> keyed;
  for (const RecipientBox& box : boxes) {
    // A reader opens one box, and only its token is the reader's business. A token is outside
    // what the signer commits to, and any token that the signer ever made verifies, so the mail
    // server can give any box any of them: checking the others would prove nothing, and would cost
    // a signature check for each box that the server copies in.
    validate_box(box, authorship, point != ManifestValidationPoint::DECRYPT || &box == reader_box);
    if (commit && !box.recipient_public_encryption_key().key().empty()) {
      keyed.push_back({recipient_address_of(box), &box});
    }
  }

  // The sender commits to the boxes in the order of their normal addresses, which the signature
  // covers; the spelling as stored is the mail server's to change. Boxes under one address keep
  // the order in which they are stored.
  std::ranges::stable_sort(keyed, std::less<>(), &AddressedBox::address);
  email_crypto::RecipientCommitmentSigMaterial commitments;
  if (keyed.empty()) return commitments;
  const Hash32 ciphertext_hash = wexabox::sha256::sha256(transport.ciphertext());
  for (const auto& [address, box] : keyed) {
    *commitments.add_recipient_commitments() =
        ToProto(assemble_associated_data(transport, authorship, ciphertext_hash, *box, address));
  }
  return commitments;
}

void checkBccCommitment(const ManifestCiphertextTransport& transport,
                        const std::string& bcc_header) {
  check_nonempty(transport.bcc_commitment_key(), "BCC commitment key");
  const std::string& commitment = transport.bcc_commitment().hash();
  if (!ConstantTimeEqual(hmac_sha256(transport.bcc_commitment_key(), bcc_header), commitment)) {
    refuse("BCC commitment: ", hexEncode(commitment), " does not match BCC header: ", bcc_header);
  }
}

// Before the signed commitment, the MAC's key travels beside it: the mail server can add or drop a
// recipient and compute the MAC again. It still catches a copy damaged on the way.
void checkRecipientCommitment(const ManifestCiphertextTransport& transport,
                              const wexabox::signing::PublicKey& signer_key,
                              const Hash32& recipients) {
  const std::string& mac = transport.recipient_commitment().hash();
  const std::string& mac_key = transport.recipient_commitment_key();
  if (transport.version() < kFirstVersionWithSignedCommitment) {
    check_nonempty(mac_key, "recipient commitment key");
    if (!ConstantTimeEqual(hmac_sha256(mac_key, recipients), mac)) {
      refuse("computed recipient commitment mismatch");
    }
    return;
  }
  check_size(mac, 0, "recipient commitment");
  check_size(mac_key, 0, "recipient commitment key");
  SigningKeyVerifyingOnly(signer_key)
      .Verify(labels::kSigEmailRecipientCommitment, recipients,
              wexabox::signing::DetachedSig::from_string(
                  transport.recipient_commitment_signature().sig()));
}

void checkPasswordExpiration(uint64_t seconds) {
  if (seconds != 0 && seconds < kMinPasswordExpirationSeconds) {
    OV_THROW_AS(kOperation, kGeneric, kNone, "password expiration seconds (", seconds,
                "s) below minimum (", kMinPasswordExpirationSeconds, "s)");
  }
  if (seconds > kMaxPasswordExpirationSeconds) {
    OV_THROW_AS(kOperation, kGeneric, kNone, "password expiration seconds (", seconds,
                "s) above maximum (", kMaxPasswordExpirationSeconds, "s)");
  }
}

}  // namespace

uint64_t get_min_manifest_version(ManifestValidationPoint point) {
  switch (point) {
    case ManifestValidationPoint::CREATE_MANIFEST:
      return get_current_manifest_version();
    case ManifestValidationPoint::DOCTOR:
      return kMinDoctorVersion;
    case ManifestValidationPoint::DECRYPT:
      return kMinDecryptVersion;
  }
  OV_THROW(kInvalidManifest, kNone, "invalid validation point: ", point);
}

bool is_entity_or_delegate_of(const NormalizedWmailAddress& address,
                              const NormalizedWmailAddress& of_address,
                              const std::vector<EmailEntity>& entities) {
  if (address.str().empty()) return false;
  return address == of_address ||
         std::ranges::count(entities, address, &EmailEntity::get_normalized_address) != 0;
}

bool signs_for(const EmailEntity& signer, const NormalizedWmailAddress& sender,
               const std::vector<EmailEntity>& sender_entities) {
  const NormalizedWmailAddress& address = signer.get_normalized_address();
  if (address.str().empty()) return false;
  // An address can move to another user while one of the two lookups is cached, so a delegate
  // is the user the mailbox's lookup names: address and id both.
  return address == sender || std::ranges::any_of(sender_entities, [&](const EmailEntity& entity) {
           return entity.equals(address, signer.get_entity_id());
         });
}

manifestValidationResponse validate_manifest(
    const ManifestCiphertextTransport& transport, const std::string& bcc_header,
    const NormalizedWmailAddress& sender_address, const std::vector<EmailEntity>& sender_entities,
    const EmailEntity* signer, const NormalizedWmailAddress& reader, const RecipientBox* reader_box,
    ManifestValidationPoint point, MailboxType mailbox) {
  checkVersion(transport.version(), point);

  manifestValidationResponse response;
  if (signer) {
    checkNamesSigner(transport, *signer);
    response = checkAddresses(transport, sender_address, sender_entities, *signer, point);
    response.sender_side = point != ManifestValidationPoint::DECRYPT ||
                           (mailbox != MailboxType::INCOMING &&
                            is_entity_or_delegate_of(reader, sender_address, sender_entities));
  } else {
    checkNamesNoSigner(transport);
  }
  check_size(transport.ephemeral_sender_public_encryption_key().key(), X25519PublicKey::kSize,
             "sender ephemeral public encryption key");

  std::optional<Authorship> authorship;
  if (signer) {
    // Mail outlives the keys that signed it; the reader is warned of a revoked one.
    const DeviceSigningPublicKey key =
        signer->get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::ANY);
    authorship = Authorship{sender_address, signer->get_normalized_address(), key.get_public_key()};
  }
  checkSharedContext(transport, authorship);
  const auto commitments =
      checkBoxes(transport, authorship, reader_box, point, response.sender_side);
  check_nonempty(transport.ciphertext(), "ciphertext");

  if (response.sender_side) {
    checkBccCommitment(transport, bcc_header);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only a signed mail has a sender side
    checkRecipientCommitment(transport, authorship->signer_key, woofSha256(commitments));
    response.recipients_unproven = transport.version() < kFirstVersionWithSignedCommitment;
  } else if (signer) {
    check_size(transport.bcc_commitment().hash(), sizeof(Hash32), "BCC commitment hash");
  }
  checkPasswordExpiration(transport.password_expiration_seconds());
  return response;
}

}  // namespace orvane::wmail
