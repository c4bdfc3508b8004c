// The deployment settings, as the questions that the library asks of them.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/settings.h"

namespace wContext {

// A snapshot of the process-wide settings.
class OrvaneCtx {
 public:
  static OrvaneCtx Get() { return OrvaneCtx(); }

  std::vector<std::string> GetGovDomains() const { return settings_->gov_domains; }
  std::vector<std::string> GetDevDomains() const { return settings_->dev_domains; }
  bool is_sdk_gov_special() const { return settings_->is_sdk_gov_special; }
  bool is_vdi() const { return settings_->is_vdi; }

  // Whether a government domain occurs anywhere in the key server's address.
  bool IsGovAddress(std::string_view address) const;

  // The certificate names that may vouch for the keys of the key server at `address`.
  std::vector<std::string> GetServerKeysPossibleCertNames(std::string_view address,
                                                          bool is_dev) const;

 private:
  OrvaneCtx() = default;

  std::shared_ptr<const orvane::Settings> settings_ = orvane::GetSettings();
};

}  // namespace wContext
