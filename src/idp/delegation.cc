#include "idp/delegation.h"

#include "core/chain_types.h"
#include "core/exceptions.h"
#include "core/str_cat.h"
#include "orvane/settings.h"
#include "platform/ovtls/str.h"

namespace orvane::idp_dns {
namespace {

constexpr std::string_view kPrefix = "v=wexaadn ";
// The delegations of an account's domain are kept for as long as the manager, for each of many
// domains, and whoever answers the lookup chooses how many there are. A domain delegates to one
// provider, or to a few.
constexpr size_t kMaxDelegations = 16;

[[noreturn]] void Refuse(std::string reason) {
  throw ClientException(ErrorCode::kGeneric, std::move(reason), ExtCode::kIdpClient);
}

}  // namespace

bool HasOrvanePrefix(std::string_view record) { return record.starts_with(kPrefix); }

Delegation ParseDelegation(std::string_view record) {
  if (!HasOrvanePrefix(record)) Refuse("no v=wexaadn prefix");
  const std::string data = ovtls::str::trim(record.substr(kPrefix.size()));
  if (data.empty()) Refuse("no delegation data");
  const std::vector<std::string> pair = ovtls::str::split(data, '=');
  if (pair.size() != 2) Refuse("invalid format, expected a key-value pair");

  const FQDN cloud = FQDN::ParseWithErrMsg(pair[0], "couldn't parse cloud domain");
  const FQDN provider = FQDN::ParseWithErrMsg(pair[1], "couldn't parse delegated domain");
  if (provider.GetPartCount() < 2) Refuse("unexpected top-level domain name: *****");
  if (cloud.ToString() != GetSettings()->commercial_cloud_domain) {
    Refuse("unknown cloud: " + cloud.ToString());
  }
  return {kCommercialCloudId, provider};
}

std::set<Delegation> ParseDelegations(const std::vector<std::string>& records) {
  std::set<Delegation> delegations;
  for (const std::string& record : records) {
    if (!HasOrvanePrefix(record)) continue;
    const auto delegation = invokeWithErrorCapture("", ParseDelegation, record);
    if (!delegation.IsError()) delegations.insert(delegation.GetResult());
    if (delegations.size() > kMaxDelegations) {
      Refuse(StrCat("more than ", kMaxDelegations, " delegations"));
    }
  }
  return delegations;
}

}  // namespace orvane::idp_dns
