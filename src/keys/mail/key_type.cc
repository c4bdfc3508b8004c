#include "keys/mail/key_type.h"

#include "orvane/enum_names.h"
#include "proto/email_crypto/mail_entity.pb.h"

namespace orvane::wmail {

std::string to_string(KeyType type) {
  return detail::EnumName(
      type,
      {"NONE", "DEVICE", "PER_USER_EMAIL_SEED", "EXTERNAL_PLAINTEXT", "EXTERNAL_PASSWORD_ENCRYPTED",
       "CSMS", "SERVER_METADATA_DH_SEED", "PER_GROUP_EMAIL_SEED", "PER_USER_EMAIL_PQC_SEED",
       "PER_GROUP_EMAIL_PQC_SEED", "SERVER_METADATA_PQC_SEED"},
      "<unknown key type: ");
}

KeyType parse_key_type(uint32_t value) {
  return detail::EnumOrZero(value, KeyType::SERVER_METADATA_PQC_SEED);
}

email_crypto::EmailKID make_kid(KeyType type, uint32_t generation) {
  email_crypto::EmailKID kid;
  kid.set_key_type(static_cast<uint32_t>(type));
  kid.set_key_generation(generation);
  return kid;
}

}  // namespace orvane::wmail
