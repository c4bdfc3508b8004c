// Whether an account's domain lets a provider speak for it.

#include "core/condition_variable_any.h"
#include "idp/idp_manager.h"
#include "net/curly.h"
#include "net/dns_resolver.h"
#include "net/orvaned_client.h"

namespace orvane {
namespace {

constexpr int kDnsAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{100};  // Doubles with each attempt.

}  // namespace

void IdpManager::CheckCurrentUserDNSDelegation(const ContextPtr& ctx) {
  // Throws if either domain in the options is malformed. With retry_errors set, an earlier failed
  // lookup can be tried again here, whereas VerifyIAT lets it stand.
  const OwnDomains own(GCtx()->GetInitAuthOptions().identity_attestation);
  checkValidDelegation(ctx, GetOVClient()->GetCloudID(), own.adn, own.idp, /*retry_errors=*/true);
}

bool IdpManager::isValidDelegation(const ContextPtr& ctx, uint32_t cloud_id, const FQDN& adn,
                                   const FQDN& idp_domain, bool retry_errors) {
  // Both halves must match in one record: a delegation to the same provider for another cloud id
  // doesn't count.
  return getIdpDelegationWithCache(ctx, adn, retry_errors).contains({cloud_id, idp_domain});
}

void IdpManager::checkValidDelegation(const ContextPtr& ctx, uint32_t cloud_id, const FQDN& adn,
                                      const FQDN& idp_domain, bool retry_errors) {
  if (!isValidDelegation(ctx, cloud_id, adn, idp_domain, retry_errors)) {
    OV_THROW(kIdpNotDelegated, kNone, "couldn't validate IDP delegation DNS record");
  }
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationWithCache(const ContextPtr& ctx,
                                                                 const FQDN& adn,
                                                                 bool retry_errors) {
  const auto create = [&](const ContextPtr& fetch_ctx) {
    return invokeWithErrorCapture("", [&] { return getIdpDelegationsForADN(fetch_ctx, adn); });
  };
  auto delegations = delegation_cache_.GetForKey(ctx, adn, create, retry_errors);
  if (delegations.IsError()) {
    // The captured error can still name the domain, because the DNS lookup rethrows it unmasked,
    // so the text is masked here on its way out.
    throw ClientException(ErrorCode::kDnsLookupFailed,
                          "Cannot fetch DNS TXT records for domain: *****, error: " +
                              dns::MaskDomain(delegations.GetError().printf(), adn.ToString()));
  }
  return std::move(delegations).GetResult();
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationsForADN(const ContextPtr& ctx,
                                                               const FQDN& adn) const {
  // The HTTPS resolver replaces the host's DNS and doesn't back it up: when one is set and fails,
  // the other isn't tried.
  return doh_resolver_url_ ? getIdpDelegationsForADNWithDoH(ctx, adn, *doh_resolver_url_)
                           : getIdpDelegationsForADNWithDNS(ctx, adn);
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationsForADNWithDNS(const ContextPtr& ctx,
                                                                      const FQDN& adn) const {
  // Gives pauses of 100, 200, 400 and 800 ms between the five attempts, 1.5 seconds of waiting at
  // most. The fifth failure leaves by the throw, before the sleep.
  auto delay = kFirstRetryDelay;
  for (int attempt = 1;; ++attempt, delay *= 2) {
    try {
      // A fresh id an attempt: a late answer to the attempt before is not this one's.
      const auto request = CurlyDNSTXTLookupRequest::Make(ctx, adn.ToString());
      return idp_dns::ParseDelegations(curly_.Do(request)->WaitForResolveAndGet(ctx));
    } catch (const CurlError& error) {
      // A cancelled context must end the loop at once and not be logged and retried as a DNS
      // error.
      ctx->ThrowOnCanceled();
      const std::string reason = dns::MaskDomain(error.what(), adn.ToString());
      if (attempt == kDnsAttempts) {
        OV_LOG_ERROR(ctx, "curl error: ", reason, ", despite retrying ", kDnsAttempts,
                     " times, to domain: *****");
        // Masking changed only the logged copy. The exception itself goes on unaltered, and
        // getIdpDelegationWithCache masks its text for the caller.
        throw;
      }
      OV_LOG_ERROR(ctx, "curl DNS error: ", reason, ", to domain: *****, retrying: ", attempt,
                   " / ", kDnsAttempts, ", after ", delay.count(), "ms sleep");
    }
    SleepOrThrowOnCanceled(ctx, delay);
  }
}

IdpManager::IdpDelegations IdpManager::getIdpDelegationsForADNWithDoH(
    const ContextPtr& ctx, const FQDN& adn, const URL& resolver_url) const {
  dns::ResolverOverHTTPSJSON resolver(GCtx(), curly_, resolver_url);
  // Has to come before the lookup, so that the query takes the same proxy as the requests to
  // providers. The retry loop of the DNS path isn't used here.
  resolver.SetProxyURL(proxy_address_);
  return idp_dns::ParseDelegations(resolver.ResolveTXT(ctx, adn));
}

}  // namespace orvane
