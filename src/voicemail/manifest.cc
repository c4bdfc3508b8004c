/*
 * Encrypts the keys and ciphertext lengths of recordings into a manifest for several recipients,
 * and opens one for a single reader. The entries are encrypted once under a random manifest key,
 * and that key is sealed separately for each recipient. Every box is bound to its surroundings by
 * associated data that includes the hash of the encrypted entries, so the entries must be
 * encrypted before any box is made. Decrypting goes the other way: find the reader's box, rebuild
 * the same associated data, open the box, then decrypt the entries. Buffers that hold keys are
 * wiped along the way.
 */
#include "voicemail/manifest.h"

#include <functional>
#include <set>

#include "core/base64.h"
#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "crypto/chunk_stream.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/symmetric.h"
#include "crypto/woof_hasher.h"
#include "keys/shared_key_box.h"
#include "voicemail/manifest_validation.h"

namespace orvane::voicemail {
namespace {

namespace symmetric = wexabox::encryption::symmetric;
using voicemail_proto::VoicemailManifest;
using wexabox::encryption::asymmetric::PublicKey;
using ExtraCommitment = voicemail_proto::VoicemailRecipientBoxCommitmentMaterialTransport;
using KeyBoxContent = voicemail_proto::VoicemailRecipientBoxes::RecipientKeyBox;

void wipeKeys(VoicemailManifest& manifest) {
  for (VoicemailManifest::Entry& entry : *manifest.mutable_entries()) Wipe(*entry.mutable_key());
}

std::string encryptEntries(const std::vector<ManifestEntry>& entries,
                           const symmetric::SecretKey& manifest_key) {
  VoicemailManifest manifest;
  for (const ManifestEntry& recording : entries) {
    VoicemailManifest::Entry& entry = *manifest.add_entries();
    entry.set_key(ToString(recording.key));
    entry.set_ciphertext_length(recording.ciphertext_length);
  }
  std::string plaintext = protoSerializeToString(manifest);
  const ScopedWipe wipe(plaintext);
  // Has to come after serializing, or the manifest would carry wiped keys. The serialized copy is
  // wiped by the guard above, once encrypt has returned.
  wipeKeys(manifest);
  return chunk_aes::encrypt(manifest_key.bytes(), plaintext);
}

// The return value is built before the two guards run, so they wipe the intermediate copies and
// not the result.
SecretBytes keyBoxContent(const symmetric::SecretKey& manifest_key) {
  KeyBoxContent content;
  content.set_manifest_key(ToString(manifest_key.bytes()));
  const ScopedWipe wipe_key(*content.mutable_manifest_key());
  std::string serialized = protoSerializeToString(content);
  const ScopedWipe wipe(serialized);
  return SecretBytes(serialized);
}

RecipientBox sealBox(const Entity& recipient, const Curve25519KeyPair& ephemeral,
                     const Hash32& ciphertext_hash, ByteView content) {
  const X25519PublicKey& key = recipient.get_latest_encryption_key();
  // Stays empty for a recipient without a PQC key. That choice then decides both the associated
  // data and the way of sealing, which must agree for the box to open.
  std::optional<wexabox::pqc::PublicKey> pqc_key;
  if (recipient.has_pqc_encryption_key()) {
    pqc_key = recipient.get_latest_pqc_encryption_key().get_public_key();
  }
  // No extra commitment is given, matching the transport that encrypt_manifest builds, which does
  // not set one. openBox adds it when a received transport has it.
  const Hash32 associated_data = assemble_associated_data(
      kCurrentManifestVersion, ciphertext_hash, ephemeral.PublicKey(), recipient.get_entity_id(),
      key.get_kid(), key.get_public_key(), /*extra_commitment=*/std::nullopt, pqc_key);

  RecipientBox box;
  *box.mutable_recipient_id() = recipient.get_entity_id().ToProto();
  *box.mutable_recipient_encryption_kid() = key.get_kid();
  if (!pqc_key) {
    box.set_key_box(crypto_utils::BoxSharedKey(ephemeral, key.get_public_key(),
                                               labels::kAdVoicemailBoxSharedKey, content,
                                               associated_data));
    return box;
  }
  auto [sealed, kem_ciphertext] = crypto_utils::BoxSharedKeyPQC(
      ephemeral, key.get_public_key(), *pqc_key, labels::kKdfVoicemailCombinePQCAndDH,
      labels::kKdfVoicemailBoxSharedKeyPQC, content, associated_data);
  box.set_key_box(std::move(sealed));
  // This must be the first spare entry, as kem_ciphertext_of reads index 0. A box sealed without
  // PQC has none, and decrypt_manifest tells the two kinds apart by that.
  box.mutable_spare_fields()->add_spare_bytes(kem_ciphertext.to_string());
  return box;
}

// The reader's public keys enter the associated data as its seed derives them.
SecretBytes openBox(const ManifestTransport& transport, const RecipientBox& box,
                    const PublicKey& ephemeral, const Seed& seed, bool is_pqc) {
  const Curve25519KeyPair x25519 = seed.X25519();
  // Version, ciphertext hash and ids are taken from the received transport and box. If any of them
  // differs from what the sender sealed with, the associated data differs and the box does not
  // open.
  const auto associated_data = [&](const std::optional<wexabox::pqc::PublicKey>& pqc_key) {
    std::optional<ExtraCommitment> extra;
    if (transport.has_recipient_sigmat_xport()) extra = transport.recipient_sigmat_xport();
    return assemble_associated_data(transport.version(),
                                    wexabox::sha256::sha256(transport.ciphertext()), ephemeral,
                                    EntityID(box.recipient_id()), box.recipient_encryption_kid(),
                                    x25519.PublicKey(), extra, pqc_key);
  };
  if (!is_pqc) {
    return crypto_utils::UnboxSharedKey(ephemeral, x25519, labels::kAdVoicemailBoxSharedKey,
                                        box.key_box(), associated_data(std::nullopt));
  }
  const wexabox::pqc::KeyPair kyber = seed.Kyber768();
  return crypto_utils::UnboxSharedKeyPQC(
      ephemeral, x25519, kyber, wexabox::pqc::Ciphertext::from_string(kem_ciphertext_of(box)),
      labels::kKdfVoicemailCombinePQCAndDH, labels::kKdfVoicemailBoxSharedKeyPQC, box.key_box(),
      associated_data(kyber.public_key));
}

// Parsing makes another copy of the key; the guard wipes it after the returned key has been built.
symmetric::SecretKey manifestKeyIn(ByteView key_box_content) {
  auto content = ParseProtoOrThrow<KeyBoxContent>(key_box_content);
  const ScopedWipe wipe(*content.mutable_manifest_key());
  return symmetric::SecretKey::from_string(content.manifest_key());
}

// Takes the buffer by value: the decrypted temporary becomes the parameter itself, so wiping it
// leaves no second copy here. The guard also runs when parsing throws.
template <typename Buffer>
VoicemailManifest parseAndWipe(Buffer plaintext) {
  const ScopedWipe wipe(plaintext);
  return ParseProtoOrThrow<VoicemailManifest>(plaintext);
}

VoicemailManifest decryptEntries(const ManifestTransport& transport,
                                 const symmetric::SecretKey& manifest_key) {
  // The version chooses the cipher. kBoxedManifestVersion is decrypted in one piece with
  // XChaCha20-Poly1305, any other version in chunks.
  if (transport.version() == kBoxedManifestVersion) {
    return parseAndWipe(symmetric::decrypt(manifest_key, labels::kAdVoicemailUnsignedManifest,
                                           kZeroContext, transport.ciphertext(),
                                           symmetric::Algorithm::kXChaCha20Poly1305));
  }
  try {
    return parseAndWipe(chunk_aes::decrypt(manifest_key.bytes(), transport.ciphertext()));
  } catch (const chunk_aes::error& e) {
    OV_THROW_AS("decrypt_manifest", kGeneric, kVoicemailManifestDecryption,
                "Failed to decrypt manifest: ", e.what());
  }
}

}  // namespace

std::string encode_manifest(const ManifestTransport& transport) {
  return base64::encode_standard(protoSerializeToString(transport));
}

ManifestTransport decode_manifest(const std::string& text) {
  return ParseProtoOrThrow<ManifestTransport>(base64::decode_standard_strict(text));
}

// Ids match when their serialized forms have the same hash. The first match wins, and null means
// there is none. The pointer leads into transport, so it is valid only while transport lives
// unchanged.
const RecipientBox* find_recipient_box(const ManifestTransport& transport,
                                       const EntityID& recipient) {
  const Hash32 wanted = woofSha256(recipient.ToProto());
  for (const RecipientBox& box : transport.recipient_boxes().boxes()) {
    if (woofSha256(box.recipient_id()) == wanted) return &box;
  }
  return nullptr;
}

const std::string& kem_ciphertext_of(const RecipientBox& box) {
  return SpareBytesAt(box.spare_fields(), 0);
}

// Sealing and opening both come through here and must pass equal values, since the result is a
// single hash over all of them. An optional value that is absent leaves its field unset, so a box
// without a PQC key hashes differently from one with it.
Hash32 assemble_associated_data(uint64_t version, const Hash32& ciphertext_hash,
                                const PublicKey& ephemeral_key, const EntityID& recipient,
                                const voicemail_proto::VoicemailKID& recipient_kid,
                                const PublicKey& recipient_key,
                                const std::optional<ExtraCommitment>& extra_commitment,
                                const std::optional<wexabox::pqc::PublicKey>& recipient_pqc_key) {
  voicemail_proto::VoicemailRecipientBoxCommitmentMaterial material;
  material.set_manifest_version(version);
  *material.mutable_manifest_ciphertext_hash() = ToProto(ciphertext_hash);
  material.mutable_ephemeral_sender_public_encryption_key()->set_key(ephemeral_key.to_string());
  *material.mutable_recipient_id() = recipient.ToProto();
  *material.mutable_recipient_encryption_kid() = recipient_kid;
  material.mutable_recipient_public_encryption_key()->set_key(recipient_key.to_string());
  if (recipient_pqc_key) {
    material.mutable_recipient_public_pqc_encryption_key()->set_key(recipient_pqc_key->to_string());
  }
  if (extra_commitment) *material.mutable_sigmat_xport() = *extra_commitment;
  return woofSha256(material);
}

std::string encrypt_manifest(const std::vector<Entity>& recipients,
                             const std::vector<ManifestEntry>& entries) {
  const symmetric::SecretKey manifest_key = symmetric::generate_key();
  // One ephemeral pair serves all boxes of this manifest. Its public half goes into the transport,
  // where readers need it to open their box; the private half is not stored there.
  const Curve25519KeyPair ephemeral = Curve25519KeyPair::KeyGen();

  ManifestTransport transport;
  transport.set_version(kCurrentManifestVersion);
  transport.mutable_ephemeral_sender_public_encryption_key()->set_key(
      ephemeral.PublicKey().to_string());
  transport.set_ciphertext(encryptEntries(entries, manifest_key));

  // Taken from the ciphertext as stored in the transport, because openBox hashes that same field.
  const Hash32 ciphertext_hash = wexabox::sha256::sha256(transport.ciphertext());
  const SecretBytes content = keyBoxContent(manifest_key);
  // Drops recipients that compare equal and fixes the order of the boxes without copying an
  // entity: a list of B, A, A gives two boxes.
  const std::set<std::reference_wrapper<const Entity>, std::less<Entity>> by_id(recipients.begin(),
                                                                                recipients.end());
  for (const Entity& recipient : by_id) {
    *transport.mutable_recipient_boxes()->add_boxes() =
        sealBox(recipient, ephemeral, ciphertext_hash, content);
  }

  validate_manifest(transport, ManifestValidationPoint::CREATE_MANIFEST);
  return encode_manifest(transport);
}

// The keys are wiped along with the result, so a caller that needs one for longer must copy it
// first.
decryptManifestResult::~decryptManifestResult() { wipeKeys(manifest); }

decryptManifestResult decrypt_manifest(const std::string& text, const EntityWithSecrets& reader) {
  const ManifestTransport transport = decode_manifest(text);
  validate_manifest(transport, ManifestValidationPoint::DECRYPT);
  const auto ephemeral =
      PublicKey::from_string(transport.ephemeral_sender_public_encryption_key().key());

  const RecipientBox* box = find_recipient_box(transport, reader.get_entity_id());
  if (box == nullptr) {
    OV_THROW(kNoRecipientBox, kVoicemailUnexpectedValue, "no matching box to decrypt manifest for ",
             reader.printf());
  }
  // The box names the key it was sealed to, which need not be the reader's latest one; a manifest
  // made before a key change asks for the older seed.
  const Seed seed = reader.get_seed_by_kid(box->recipient_encryption_kid());
  // Both conditions are needed. A PQC seed can also belong to a box that was sealed without a KEM
  // ciphertext, and such a box opens with X25519 alone.
  const bool is_pqc = seed.is_pqc_seed() && !kem_ciphertext_of(*box).empty();
  const symmetric::SecretKey manifest_key =
      manifestKeyIn(openBox(transport, *box, ephemeral, seed, is_pqc));
  return {decryptEntries(transport, manifest_key), is_pqc};
}

}  // namespace orvane::voicemail
