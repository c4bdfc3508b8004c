/*
 * Checks a manifest field by field: the version against the range that the validation point
 * allows, then the ephemeral key, each box and the ciphertext. The first failure throws, so an
 * error names one fault and the later fields go unchecked.
 */
#include "voicemail/manifest_validation.h"

#include "core/exceptions.h"
#include "voicemail/manifest.h"

namespace orvane::voicemail {
namespace {

// A reader lets an unknown key type pass: that box may be meant for a later version.
void validate_box(const RecipientBox& box, ManifestValidationPoint point) {
  check_nonempty(box.recipient_id().id(), "box recipient ID");
  const uint32_t entity_type = box.recipient_id().type();
  if (static_cast<EntityType>(entity_type) > EntityType::E2E_USER) {
    OV_THROW(kInvalidManifest, kVoicemailManifest,
             "Unrecognized recipient entity type: ", entity_type);
  }

  const uint32_t key_type = box.recipient_encryption_kid().key_type();
  switch (static_cast<KeyType>(key_type)) {
    case KeyType::NONE:
      OV_THROW(kInvalidManifest, kVoicemailManifest, "recipient kid type cannot be none");
    case KeyType::PER_USER_VOICEMAIL_SEED:
      break;
    case KeyType::PER_USER_VOICEMAIL_PQC_SEED:
      // Only this type must carry a KEM ciphertext; on a classical box the field is not looked at.
      check_size(kem_ciphertext_of(box), wexabox::pqc::Ciphertext::kSize,
                 "box recipient PQC KEM ciphertext");
      break;
    default:
      // When reading, the box still goes on to the key box check, so even one of unknown type may
      // not come empty.
      if (point != ManifestValidationPoint::CREATE_MANIFEST) break;
      OV_THROW(kInvalidManifest, kVoicemailManifest, "unrecognized recipient KID type: ", key_type);
  }
  check_nonempty(box.key_box(), "key box");
}

}  // namespace

uint64_t get_min_manifest_version(ManifestValidationPoint point) {
  switch (point) {
    case ManifestValidationPoint::CREATE_MANIFEST:
      return kCurrentManifestVersion;
    case ManifestValidationPoint::DECRYPT:
      return kBoxedManifestVersion;
    case ManifestValidationPoint::DOCTOR:
      OV_THROW(kGeneric, kVoicemailUnexpectedValue,
               "programming error; this case should not appear for voicemail");
  }
  // Reached only with a value that is none of the enumerators, as each case returns or throws.
  OV_THROW(kInvalidManifest, kVoicemailManifest, "invalid validation point: ", point);
}

void validate_manifest(const ManifestTransport& transport, ManifestValidationPoint point) {
  const uint64_t version = transport.version();
  // The version goes first, since it decides whether the rest is in a known form. At DECRYPT 1 and
  // 2 pass, 0 is too old and 3 is unrecognized; at CREATE_MANIFEST only 2 passes.
  if (const uint64_t min_version = get_min_manifest_version(point); version < min_version) {
    OV_THROW(kUpgradeRequired, kVoicemailManifest,
             "mail received with manifest version too old: ", version, ", min version ",
             min_version, " in validation point ", point);
  }
  if (version > kCurrentManifestVersion) {
    OV_THROW(kUnknownManifestVersion, kVoicemailManifest,
             "unrecognized manifest version: ", version);
  }
  check_size(transport.ephemeral_sender_public_encryption_key().key(),
             wexabox::encryption::asymmetric::PublicKey::kSize,
             "sender ephemeral public encryption key");
  // A manifest without boxes passes.
  for (const RecipientBox& box : transport.recipient_boxes().boxes()) validate_box(box, point);
  check_nonempty(transport.ciphertext(), "ciphertext");
}

}  // namespace orvane::voicemail
