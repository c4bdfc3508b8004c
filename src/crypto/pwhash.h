// Stretches a typed secret with argon2id: two passes over 64 MiB in one lane. Backup keys depend on
// these costs, so they cannot change. Failures throw CryptoException (PASSWORD_HASH_FAILED).

#pragma once

#include <array>
#include <cstdint>

#include "crypto/secret_key.h"
#include "platform/bytes.h"

namespace orvane::wexabox::pwhash {

using Salt = std::array<uint8_t, 16>;

Secret32 argon2id(ByteView password, const Salt& salt);
encryption::symmetric::SecretKey derive_key_with_pwhash(ByteView password, const Salt& salt);

}  // namespace orvane::wexabox::pwhash
