// From the addresses of a mail to its manifest.

#pragma once

#include <string>
#include <vector>

#include "orvane/mail_types.h"
#include "storage/contact_storage.h"
#include "user/email_key_finder.h"

namespace orvane::wmail {

struct SignedManifest {
  std::string manifest;
  // Unless this is empty, the manifest is boxed for keys that the user has not accepted, and must
  // not leave the library.
  std::vector<FingerprintChange> fingerprint_changes;
};

// `sender` is the From address, and always gets a box; `signer_address` is the signed-in user's.
// `contact_storage` may be null. Blocks, wants a worker context, and throws on any failure.
SignedManifest CreateSignedManifest(const ContextPtr& ctx, IEmailKeyFinder* key_finder,
                                    const std::string& sender, const std::string& signer_address,
                                    const std::vector<std::string>& visible_recipients,
                                    const std::vector<std::string>& blind_recipients,
                                    const std::vector<ManifestEntry>& entries,
                                    const std::string& bcc_header,
                                    const KeyResolutionOptions& options,
                                    contacts::IContactStorage* contact_storage);

}  // namespace orvane::wmail
