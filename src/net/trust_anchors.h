#pragma once

#include "platform/ovtls/certificate.h"
#include "platform/ovtls/result.h"

namespace orvane {

// The only roots that may vouch for the key server: those of the settings or, if the settings name
// none, the public roots that were pinned when the library was built. The system's own store is
// never consulted. A text is parsed once. Thread-safe.
ovtls::Result<ovtls::CertPool> GetTrustAnchors();

}  // namespace orvane
