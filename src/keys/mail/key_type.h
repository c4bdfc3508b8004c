#pragma once

#include <cstdint>
#include <string>

namespace email_crypto {
class EmailKID;
}

namespace orvane::wmail {

// The kinds of mail keys. The numbers are stored in key ids.
enum class KeyType : uint32_t {
  NONE = 0,
  DEVICE = 1,
  PER_USER_EMAIL_SEED = 2,
  EXTERNAL_PLAINTEXT = 3,
  EXTERNAL_PASSWORD_ENCRYPTED = 4,
  CSMS = 5,
  SERVER_METADATA_DH_SEED = 6,
  PER_GROUP_EMAIL_SEED = 7,
  PER_USER_EMAIL_PQC_SEED = 8,
  PER_GROUP_EMAIL_PQC_SEED = 9,
  SERVER_METADATA_PQC_SEED = 10,
};

std::string to_string(KeyType type);
// NONE for a number that names no key type.
KeyType parse_key_type(uint32_t value);

// A key id with both fields present, even if zero.
email_crypto::EmailKID make_kid(KeyType type, uint32_t generation);

}  // namespace orvane::wmail
