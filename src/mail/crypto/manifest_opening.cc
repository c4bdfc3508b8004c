// From a manifest as it was received to a PieceDecrypter.

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "crypto/chunk_stream.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "keys/mail/recipient_box.h"
#include "keys/secret_key.h"
#include "keys/shared_key_box.h"
#include "mail/crypto/associated_data.h"
#include "mail/crypto/piece_decrypter.h"

namespace orvane::wmail {
namespace {

using email_crypto::ManifestCiphertextTransport;
using X25519PublicKey = wexabox::encryption::asymmetric::PublicKey;

// Passed to the throwing macros so that errors from the helpers carry the name of the public
// function.
constexpr char kOperation[] = "CreatePieceDecrypter";

// Before this version a classical key box was a chunked stream.
constexpr uint64_t kFirstVersionWithSharedKeyBox = 22;

// The box that the reader opens: the first that names its id, under whatever address. Null when
// none does.
const RecipientBox* findBox(const ManifestCiphertextTransport& transport,
                            const EmailEntity& reader) {
  for (const RecipientBox& box : transport.recipient_boxes().boxes()) {
    // The pointer is into `transport`, which has to outlive it.
    if (reader.equals(box.recipient_id())) return &box;
  }
  return nullptr;
}

// The associated data enters through key derivation: if it differs from what the sender used, the
// derived key is wrong and decryption fails.
SecretBytes UnboxSharedKeyChunked(const X25519PublicKey& ephemeral,
                                  const Curve25519KeyPair& recipient, std::string_view label,
                                  ByteView key_box, const Hash32& associated_data) {
  const SecretKey key = SecretKey::DeriveFrom(recipient.DiffieHellmanExchange(ephemeral).Seed(),
                                              label, associated_data);
  std::string content = chunk_aes::decrypt(key.GetSecretKey().bytes(), key_box);
  const ScopedWipe wipe(content);
  return SecretBytes(content);
}

// The order of the tests matters. A box with a post-quantum key hash takes the hybrid path
// whatever the version; a classical box takes the chunked path at version 21 and the shared key
// box at version 22.
SecretBytes unbox(const ManifestCiphertextTransport& transport, const RecipientBox& box,
                  const EmailSeed& seed, bool is_signed, const Hash32& associated_data) {
  const auto ephemeral =
      X25519PublicKey::from_string(transport.ephemeral_sender_public_encryption_key().key());
  if (pqc_key_hash_from_box(box)) {
    const wexabox::pqc::KeyPair kyber = seed.Kyber768();
    const auto kem_ciphertext =
        wexabox::pqc::Ciphertext::from_string(SpareBytesAt(box.spare_fields(), kKemCiphertextSlot));
    return crypto_utils::UnboxSharedKeyPQC(
        ephemeral, seed.X25519(), kyber, kem_ciphertext, labels::kKdfEmailCombinePQCAndDH,
        labels::kKdfEmailBoxSharedKeyPQC, box.key_box(), associated_data);
  }
  if (transport.version() < kFirstVersionWithSharedKeyBox) {
    // This older format has separate labels for signed and unsigned mail. The newer ones use one
    // label for both, leaving the distinction to the signature check in openManifestKey.
    return UnboxSharedKeyChunked(
        ephemeral, seed.X25519(),
        is_signed ? labels::kKdfEmailSignedManifest : labels::kKdfEmailUnsignedManifest,
        box.key_box(), associated_data);
  }
  return crypto_utils::UnboxSharedKey(ephemeral, seed.X25519(), labels::kKdfEmailBoxSharedKey,
                                      box.key_box(), associated_data);
}

// The signature inside the box is what authenticates the manifest, through its ciphertext's hash.
chunk_aes::Key openManifestKey(const ManifestCiphertextTransport& transport,
                               const std::optional<Authorship>& authorship,
                               const EmailEntityWithSecrets& reader, const RecipientBox* found) {
  // Validation accepts a null box, so a reader who is not among the recipients is turned away
  // here.
  if (found == nullptr) {
    OV_THROW_AS(kOperation, kNoRecipientBox, kMailKeys, "no matching box to decrypt manifest for ",
                reader.printf());
  }
  const RecipientBox& box = *found;
  // Recomputed from the transport as received, not read from it. A changed sender address, for
  // instance, gives different associated data, and the key box no longer decrypts.
  const Hash32 associated_data = assemble_associated_data(
      transport, authorship, wexabox::sha256::sha256(transport.ciphertext()), box);
  // The seed is chosen by the key id in the box rather than taken as the latest, so mail sealed to
  // an earlier key opens while the reader still has that seed. An id with no seed throws.
  const EmailSeed seed = reader.get_seed_by_kid(box.recipient_encryption_kid());
  const bool is_signed = authorship.has_value();
  auto content = ParseProtoOrThrow<email_crypto::RecipientBoxes::RecipientKeyBox>(
      unbox(transport, box, seed, is_signed, associated_data));
  const ScopedWipe wipe(*content.mutable_manifest_key());

  const std::string& signature = content.detached_signature().sig();
  // Checked in both directions: a signer without a signature would leave the box unauthenticated,
  // and a signature without a signer would go unverified.
  if (const bool has_signature = !signature.empty(); has_signature != is_signed) {
    OV_THROW_AS(kOperation, kGeneric, kSigncryption, "box_has_signature: ", has_signature,
                " manifest_has_sender: ", is_signed, "corrupt manifest: these values should match");
  }
  // The key is the one looked up for the signer, not the one the manifest carries. Label and
  // associated data must match those that keyBoxContent signs.
  if (authorship) {
    SigningKeyVerifyingOnly(authorship->signer_key)
        .Verify(labels::kKdfEmailSignedManifest, associated_data,
                wexabox::signing::DetachedSig::from_string(signature));
  }
  return wexabox::encryption::symmetric::SecretKey::from_string(content.manifest_key()).bytes();
}

// Stream errors are turned into the program's own kind, while a parsing failure passes through
// unchanged. The returned manifest still holds the piece keys.
email_crypto::Manifest decryptManifest(const chunk_aes::Key& key, ByteView ciphertext) {
  try {
    std::string plaintext = chunk_aes::decrypt(key, ciphertext);
    const ScopedWipe wipe(plaintext);
    return ParseProtoOrThrow<email_crypto::Manifest>(plaintext);
  } catch (const chunk_aes::error& e) {
    OV_THROW_AS(kOperation, kGeneric, kSigncryption,
                "Failed to decrypt chunked manifest: ", e.what());
  }
}

// Under the addresses as the sender signed them: the signatures cover each address in its normal
// form, so the mail server can respell one that is stored, as "Bob+fired@example.com" for Bob's.
// Only the boxes with a key are signed. They are listed first, so that a box without one that the
// server adds under another spelling of a signed address cannot take its place.
PieceDecrypter::EntityResolutions resolutionsOf(const ManifestCiphertextTransport& transport) {
  PieceDecrypter::EntityResolutions resolutions;
  for (const bool signed_boxes : {true, false}) {
    for (const RecipientBox& box : transport.recipient_boxes().boxes()) {
      if (box.recipient_public_encryption_key().key().empty() == signed_boxes) continue;
      resolutions.emplace(recipient_address_of(box).str(),
                          EntityResolution{.type = parse_entity_type(box.recipient_id().type()),
                                           .adn = box.recipient_snapshot().adn().adn(),
                                           .pqc = entity_is_e2e_pqc(box)});
    }
  }
  return resolutions;
}

}  // namespace

std::unique_ptr<PieceDecrypter> CreatePieceDecrypter(
    const std::string& manifest, const NormalizedWmailAddress& sender_address,
    const std::vector<EmailEntity>& sender_entities, const std::optional<EmailEntity>& signer,
    const std::optional<SigchainFingerprintItem>& signer_fingerprint,
    const EmailEntityWithSecrets& reader, const std::string& bcc_header,
    const DecryptOptions& options, bool divulged) {
  const auto transport = ParseProtoOrThrow<ManifestCiphertextTransport>(manifest);
  // Found before validation so that validation can check the very box that will be opened.
  const RecipientBox* box = findBox(transport, reader);
  const manifestValidationResponse validation = validate_manifest(
      transport, bcc_header, sender_address, sender_entities, signer ? &*signer : nullptr,
      reader.get_normalized_address(), box, ManifestValidationPoint::DECRYPT, options.mailbox);

  // The addresses are those that were signed. Validation has noted where they differ from today's.
  const NormalizedWmailAddress signer_address(transport.signer_email_address().email());
  std::optional<Authorship> authorship;
  std::optional<KeyValidity> validity;
  if (signer) {
    // ANY also admits keys that have since been rotated or revoked. Such mail still opens, and the
    // validity kept below lets the reader be warned.
    const DeviceSigningPublicKey key =
        signer->get_signing_key_by_kid(transport.signer_kid(), SignerRequirement::ANY);
    authorship = Authorship{extract_sender_email(transport), signer_address, key.get_public_key()};
    validity = key.get_validity();
  }

  // Recipients are reported only from a sender's copy whose list is proven. A recipient's copy, or
  // a version 20 sent copy whose commitment key travels beside the commitment, gets an empty map.
  return std::make_unique<PieceDecrypter>(
      decryptManifest(openManifestKey(transport, authorship, reader, box), transport.ciphertext()),
      sender_address, signer_address, signer_fingerprint.value_or(SigchainFingerprintItem{}),
      validation.sender_side && !validation.recipients_unproven
          ? resolutionsOf(transport)
          : PieceDecrypter::EntityResolutions{},
      validity, validation, divulged);
}

}  // namespace orvane::wmail
