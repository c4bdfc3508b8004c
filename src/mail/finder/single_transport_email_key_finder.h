#pragma once

#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "keys/secret_key_seed.h"
#include "mail/crypto/manifest_creation.h"
#include "orvane/mail_types.h"
#include "user/email_key_finder.h"

namespace orvane::wmail {

// Resolves the addresses of one mail, and makes up seeds for those that have no end-to-end
// identity. The method applies only to an address that is known to have none: a lookup that merely
// failed stays an error, and never weakens the encryption.
//
// For one thread. `delegate` is borrowed.
class SingleTransportEmailKeyFinder {
 public:
  // Empty for an address that is left out of the mail.
  using Resolution = std::optional<ErrorOrResult<std::vector<EmailEntity>>>;
  using Resolutions = std::unordered_map<NormalizedWmailAddress, Resolution>;

  SingleTransportEmailKeyFinder(IEmailKeyFinder* delegate, KeyResolutionMethod method,
                                NormalizedWmailAddress sender);

  Resolutions GetEntityFromEmailBatch(const ContextPtr& ctx,
                                      const IEmailKeyFinder::AddressRequests& requests);
  // The seeds made up so far, in the clear.
  TransportSecrets GetTransportSecrets() const;
  // The addresses found to have no end-to-end identity, to which the method was applied.
  const std::vector<NormalizedWmailAddress>& Keyless() const { return keyless_; }

 private:
  Resolution resolve(const NormalizedWmailAddress& address,
                     ErrorOrResult<std::vector<EmailEntity>> found);
  Resolution applyMethod(const NormalizedWmailAddress& address);

  IEmailKeyFinder* const delegate_;
  const KeyResolutionMethod method_;
  const NormalizedWmailAddress sender_;
  std::optional<SecretKeySeedBase> plaintext_seed_;
  std::map<NormalizedWmailAddress, SecretKeySeedBase> password_seeds_;
  std::vector<NormalizedWmailAddress> keyless_;
};

}  // namespace orvane::wmail
