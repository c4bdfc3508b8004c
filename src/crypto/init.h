#pragma once

namespace orvane::wexabox::init {

// The place for process-wide set-up of the crypto library, called before packets are handled and
// before OpenSSL keys are loaded. OpenSSL 3 sets itself up on first use, so there is nothing to do.
inline void init_libcrypto_once() {}

}  // namespace orvane::wexabox::init
