// A mail user as a reader finds itself when it opens something: with its seed, but with no key
// derived from it yet. Seeds keep the pairs that they derive, so that a reader used twice would
// not pay for them again.

#pragma once

#include "keys/mail/entity_with_secrets.h"
#include "testing/keys/mail_user.h"

namespace orvane::test {

inline wmail::EmailEntityWithSecrets FreshReader(const MailUser& user) {
  const wmail::EmailSeed seed(user.seed.get_seed_or_throw(), user.seed.get_key_generation(),
                              user.seed.get_key_type());
  return {user.address,
          user.entity.get_entity_id(),
          user.entity.get_latest_encryption_key(),
          user.entity.get_latest_pqc_encryption_key(),
          {seed},
          user.device,
          {user.device.to_public_key()},
          /*seqno=*/7,
          "example.com",
          /*fingerprint=*/std::nullopt,
          /*divulged=*/{}};
}

}  // namespace orvane::test
