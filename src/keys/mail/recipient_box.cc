#include "keys/mail/recipient_box.h"

#include "core/hex.h"
#include "core/proto_util.h"
#include "keys/mail/entity.h"
#include "proto/email_crypto/mail_manifest.pb.h"

namespace orvane::wmail {
namespace {

using RecipientBox = email_crypto::RecipientBoxes_RecipientBox;

EntityType EntityTypeOf(const RecipientBox& box) {
  return parse_entity_type(box.recipient_id().type());
}

KeyType KeyTypeOf(const RecipientBox& box) {
  return parse_key_type(box.recipient_encryption_kid().key_type());
}

}  // namespace

bool entity_is_e2e(const RecipientBox& box) { return entity_is_e2ee(EntityTypeOf(box)); }

bool has_pqc_key_type(const RecipientBox& box) {
  switch (KeyTypeOf(box)) {
    case KeyType::PER_USER_EMAIL_PQC_SEED:
    case KeyType::PER_GROUP_EMAIL_PQC_SEED:
    case KeyType::SERVER_METADATA_PQC_SEED:
      return true;
    case KeyType::EXTERNAL_PASSWORD_ENCRYPTED:
    case KeyType::CSMS:
      return !SpareBytesAt(box.spare_fields(), 0).empty();
    default:
      return false;
  }
}

bool entity_is_e2e_pqc(const RecipientBox& box) {
  return entity_is_e2e(box) && has_pqc_key_type(box);
}

bool entity_is_preprovision(const RecipientBox& box) {
  return EntityTypeOf(box) == EntityType::PREPROVISION_USER;
}

bool entity_is_plaintext_group(const RecipientBox& box) {
  return EntityTypeOf(box) == EntityType::PLAINTEXT_GROUP;
}

bool entity_is_virtual(const RecipientBox& box) {
  return EntityTypeOf(box) == EntityType::VIRTUAL_USER;
}

bool entity_is_external_plaintext(const RecipientBox& box) {
  return EntityTypeOf(box) == EntityType::EXTERNAL && KeyTypeOf(box) == KeyType::EXTERNAL_PLAINTEXT;
}

bool entity_is_external_password_encrypted(const RecipientBox& box) {
  return EntityTypeOf(box) == EntityType::EXTERNAL &&
         KeyTypeOf(box) == KeyType::EXTERNAL_PASSWORD_ENCRYPTED;
}

}  // namespace orvane::wmail

namespace orvane {

std::string printf_short(const email_crypto::RecipientBoxes_RecipientBox& box) {
  return StrCat("<", hexEncode(box.recipient_id().id()), "|",
                box.recipient_encryption_kid().key_generation(), ">");
}

}  // namespace orvane
