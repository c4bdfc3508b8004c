// The labels that keep the kinds of mail metadata apart.

#pragma once

#include <optional>
#include <string_view>

#include "keys/mail/signing_keys.h"
#include "orvane/mail_types.h"

namespace orvane::wmail {

struct SigncryptConfig {
  std::string_view signature_label;
  // Derives the item's key from a seed.
  std::string_view key_label;
  SignerRequirement signer_requirement;
};

struct AsymmetricSigncryptConfig : SigncryptConfig {
  // These derive that seed for a classical and for a post-quantum recipient.
  std::string_view asymmetric_label;
  std::string_view asymmetric_pqc_label;
};

// For the items of one kind that clients write, and for those that the server writes.
struct UserSettingConfigs {
  std::optional<AsymmetricSigncryptConfig> client;
  std::optional<AsymmetricSigncryptConfig> server;
};

// Labels and subjects are among the types. Throws ClientException for VACATION_RESPONSE; a type
// without a name has neither configuration.
UserSettingConfigs user_setting_config_for_type(UserSettingType type);

}  // namespace orvane::wmail
