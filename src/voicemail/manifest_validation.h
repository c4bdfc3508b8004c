// The checks of a manifest's form, which need no key.

#pragma once

#include <cstdint>

#include "core/manifest_checks.h"
#include "proto/voicemail_proto/fwd.h"

namespace orvane::voicemail {

// Throws ClientException for a point that voicemail does not have.
uint64_t get_min_manifest_version(ManifestValidationPoint point);

// Throws ClientException. One bad box spoils the manifest for all of its recipients.
void validate_manifest(const voicemail_proto::VoicemailManifestCiphertextTransport& transport,
                       ManifestValidationPoint point);

}  // namespace orvane::voicemail
