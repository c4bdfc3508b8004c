// The DNS TXT record by which an organisation lets an identity provider vouch for its users:
//   v=wexaadn <cloud's domain>=<provider's domain>

#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fqdn.h"

namespace orvane::idp_dns {

struct Delegation {
  uint32_t cloud_id;
  FQDN idp_domain;

  auto operator<=>(const Delegation&) const = default;
};

bool HasOrvanePrefix(std::string_view record);

// Throws ClientException. Only the commercial cloud has delegations.
Delegation ParseDelegation(std::string_view record);

// Skips the records that are something else, or malformed. Throws ClientException for more than
// 16 delegations.
std::set<Delegation> ParseDelegations(const std::vector<std::string>& records);

}  // namespace orvane::idp_dns
