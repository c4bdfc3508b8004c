/*
 * Builds user ids from a fixed prefix and fresh random bytes in base64.
 */
#include "core/user_ids.h"

#include "core/base64.h"
#include "crypto/random.h"

namespace orvane {

// IsEscrowAdminUID recognises these ids by the prefix alone.
UserID GenerateEscrowAdminUserID() {
  constexpr size_t kRandomBytes = 16;
  return UserID(std::string(kEscrowAdminUidPrefix) +
                base64::encode_url(wexabox::random::random_bytes(kRandomBytes)));
}

UserID anonymousUID() {
  constexpr size_t kRandomBytes = 8;
  return UserID("anon_" + base64::encode_url(wexabox::random::random_bytes(kRandomBytes)));
}

}  // namespace orvane
