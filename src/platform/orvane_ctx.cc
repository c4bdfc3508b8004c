/*
 * Sorts key servers into development, government and other by flag and address, and picks their
 * certificate names from the settings snapshot.
 */
#include "platform/orvane_ctx.h"

#include <algorithm>

namespace wContext {

bool OrvaneCtx::IsGovAddress(std::string_view address) const {
  return std::ranges::any_of(settings_->gov_domains, [&](const std::string& domain) {
    return address.find(domain) != std::string_view::npos;
  });
}

std::vector<std::string> OrvaneCtx::GetServerKeysPossibleCertNames(std::string_view address,
                                                                   bool is_dev) const {
  // The flag outranks the address.
  if (is_dev) return settings_->dev_server_key_cert_names;
  if (IsGovAddress(address)) return settings_->gov_server_key_cert_names;
  return settings_->server_key_cert_names;
}

}  // namespace wContext
