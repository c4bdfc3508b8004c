// A manifest hands the keys of a voicemail's recordings to its recipients. It is encrypted under a
// key of its own, which one box per recipient seals to that recipient's voicemail keys.
//
// Manifests are not signed. Anyone can make one for any recipient, so even after decryption its
// content is outside input.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keys/voicemail/entity.h"
#include "platform/bytes.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "voicemail/manifest_entry.h"

namespace orvane::voicemail {

using ManifestTransport = voicemail_proto::VoicemailManifestCiphertextTransport;
using RecipientBox = voicemail_proto::VoicemailRecipientBoxes::RecipientBox;

// Version 1 encrypted the entries in a symmetric box; version 2 does so in a chunked stream.
inline constexpr uint64_t kBoxedManifestVersion = 1;
inline constexpr uint64_t kCurrentManifestVersion = 2;

// A manifest travels as Base64 text. Decoding checks nothing but the syntax.
std::string encode_manifest(const ManifestTransport& transport);
ManifestTransport decode_manifest(const std::string& text);

// The first box addressed to `recipient`, or null.
const RecipientBox* find_recipient_box(const ManifestTransport& transport,
                                       const EntityID& recipient);

// Empty for a classical box.
const std::string& kem_ciphertext_of(const RecipientBox& box);

// What a box is bound to, so that it opens in no other manifest and for no other recipient.
Hash32 assemble_associated_data(
    uint64_t version, const Hash32& ciphertext_hash,
    const wexabox::encryption::asymmetric::PublicKey& ephemeral_key, const EntityID& recipient,
    const voicemail_proto::VoicemailKID& recipient_kid,
    const wexabox::encryption::asymmetric::PublicKey& recipient_key,
    const std::optional<voicemail_proto::VoicemailRecipientBoxCommitmentMaterialTransport>&
        extra_commitment,
    const std::optional<wexabox::pqc::PublicKey>& recipient_pqc_key);

// Every recipient needs an encryption key. Of several with one type and id, the first counts.
std::string encrypt_manifest(const std::vector<Entity>& recipients,
                             const std::vector<ManifestEntry>& entries);

// Wipes the keys of the entries when it goes.
struct decryptManifestResult {
  ~decryptManifestResult();

  voicemail_proto::VoicemailManifest manifest;
  bool is_pqc;  // The reader's box was a post-quantum one.
};

// Throws KeyAccessError if this device lacks the seed, ClientException (kNoRecipientBox) if the
// manifest is for others, and wexabox::CryptoException if it has been changed.
decryptManifestResult decrypt_manifest(const std::string& text, const EntityWithSecrets& reader);

}  // namespace orvane::voicemail
