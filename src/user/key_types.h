// The key types under which mail and voicemail know a generation of a per-user key.

#pragma once

#include "keys/mail/key_type.h"
#include "keys/puk_public_half.h"
#include "keys/voicemail/ids.h"

namespace orvane {

inline wmail::KeyType EmailKeyTypeOf(const PUKPublicHalf& half) {
  using enum wmail::KeyType;
  return half.IsPQ() ? PER_USER_EMAIL_PQC_SEED : PER_USER_EMAIL_SEED;
}

inline voicemail::KeyType VoicemailKeyTypeOf(const PUKPublicHalf& half) {
  using enum voicemail::KeyType;
  return half.IsPQ() ? PER_USER_VOICEMAIL_PQC_SEED : PER_USER_VOICEMAIL_SEED;
}

}  // namespace orvane
