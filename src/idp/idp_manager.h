#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fqdn.h"
#include "core/logging.h"
#include "core/url.h"
#include "host/contextified.h"
#include "idp/cached_attestation_types.h"
#include "idp/delegation.h"
#include "idp/idp_cache.h"
#include "orvane/meeting_app.h"
#include "orvane/options.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

class ICurly;
class IIdpClient;
class ISignedIDPAttestation;
class UserForIdpVerification;

// What a verified attestation says. The name and the address are empty unless the user shows them.
struct IdentityAttestationData {
  std::string name;
  std::string email;
  std::string iss;
  UtcTime iat;
  UtcTime exp;
  std::string idp_type;
  IDPProtocolVersion version = IDPProtocolVersion::V1;
};

// One user's dealings with identity providers, their own and other people's. Thread-safe.
//
// An operation that takes a context may wait for the network, wants a worker context that carries
// the device key, and throws on failure.
class IIdpManager {
 public:
  // Where a new attestation came from.
  struct PostDetails {
    std::string idp_domain;
    std::string adn;
  };

  virtual ~IIdpManager() = default;

  // What the host has obtained by signing the user in to their provider.
  virtual void SetIdpAccessToken(const std::string& token) = 0;
  virtual void SetIdpIDToken(const std::string& token) = 0;
  virtual bool HasIdpAccessToken() const = 0;

  // Leaves with the key server, for the holders of a token made with `identity_sharing_key`, an
  // attestation of this device that shows just what the user shares. Asks the provider for one
  // unless the server has it already. `details` may be null. Never returns false.
  virtual bool ObtainAndPostAttestationDeviceKeyOnly(const ContextPtr& ctx,
                                                     const MeetingParticipant& participant,
                                                     const std::string& identity_sharing_key,
                                                     bool share_email, bool share_name,
                                                     const CachedIDPAttestationTypes& cached_types,
                                                     PostDetails* details) = 0;

  // Returns only if the user's device has signed the attestation, their account's domain delegates
  // to their provider, and that provider has issued it for this very device key.
  virtual IdentityAttestationData VerifyIAT(const ContextPtr& ctx,
                                            const UserForIdpVerification& user,
                                            const ISignedIDPAttestation& attestation) = 0;

  // A new client that has loaded its provider's configuration and keys.
  virtual std::unique_ptr<IIdpClient> MakeIDPClient(const ContextPtr& ctx,
                                                    const FQDN& idp_domain) = 0;
  virtual std::string GetProxyAddress() const = 0;
  virtual IDPOpenIDConfiguration FetchOpenIDConfiguration(const ContextPtr& ctx,
                                                          const FQDN& idp_domain) = 0;

  // Throws unless the account domain in the user's options delegates to the provider named there.
  virtual void CheckCurrentUserDNSDelegation(const ContextPtr& ctx) = 0;
  virtual bool isValidDelegation(const ContextPtr& ctx, uint32_t cloud_id, const FQDN& adn,
                                 const FQDN& idp_domain, bool retry_errors) = 0;
};

// Asks each provider for its keys, and each domain for its delegations, once in its life. A failure
// to get them stands until the user does something that needs them; VerifyIAT does not try again.
class IdpManager : public IIdpManager, public Contextified, public LabelingLogger {
 public:
  using IdpDelegations = std::set<idp_dns::Delegation>;
  // By the domains that remote identities name.
  using ClientCache = idp_internal::IdpCache<FQDN, std::shared_ptr<IIdpClient>, FQDNBuckets>;
  using DelegationCache = idp_internal::IdpCache<FQDN, IdpDelegations, FQDNBuckets>;

  // `gctx` already has its logger, and must be given this manager before it is used. Without a
  // proxy no provider can be reached.
  IdpManager(GlobalContext* gctx, ICurly& curly, const std::string& proxy_address);

  // Reads delegations over HTTPS, not from the host's DNS. For before the manager is shared.
  void SetDoHResolverURL(const URL& url) { doh_resolver_url_ = url; }

  void SetIdpAccessToken(const std::string& token) override;
  void SetIdpIDToken(const std::string& token) override;
  bool HasIdpAccessToken() const override;
  bool ObtainAndPostAttestationDeviceKeyOnly(const ContextPtr& ctx,
                                             const MeetingParticipant& participant,
                                             const std::string& identity_sharing_key,
                                             bool share_email, bool share_name,
                                             const CachedIDPAttestationTypes& cached_types,
                                             PostDetails* details) override;
  IdentityAttestationData VerifyIAT(const ContextPtr& ctx, const UserForIdpVerification& user,
                                    const ISignedIDPAttestation& attestation) override;
  std::unique_ptr<IIdpClient> MakeIDPClient(const ContextPtr& ctx, const FQDN& idp_domain) override;
  std::string GetProxyAddress() const override { return proxy_address_; }
  IDPOpenIDConfiguration FetchOpenIDConfiguration(const ContextPtr& ctx,
                                                  const FQDN& idp_domain) override;
  void CheckCurrentUserDNSDelegation(const ContextPtr& ctx) override;
  bool isValidDelegation(const ContextPtr& ctx, uint32_t cloud_id, const FQDN& adn,
                         const FQDN& idp_domain, bool retry_errors) override;

  static orvaned::v1::SignedIDPAttestation MakeSignedAttestation(
      const DeviceKey& device_key, const orvaned::v1::IDPAttestation& attestation, const FQDN& adn);

  // What the host shows as the provider: the hosted service's name, or else the domain.
  static std::string GetIdpTypeFromDomain(const FQDN& domain);

 private:
  struct Posting;

  struct OwnDomains {
    explicit OwnDomains(const IdentityAttestationOptions& options);

    FQDN idp;
    FQDN adn;
  };

  std::string copyToken(const std::string& token) const;
  std::shared_ptr<IIdpClient> getIdpClientWithCache(const ContextPtr& ctx, const FQDN& idp_domain,
                                                    bool retry_errors);

  // Delegations.
  void checkValidDelegation(const ContextPtr& ctx, uint32_t cloud_id, const FQDN& adn,
                            const FQDN& idp_domain, bool retry_errors);
  IdpDelegations getIdpDelegationWithCache(const ContextPtr& ctx, const FQDN& adn,
                                           bool retry_errors);
  IdpDelegations getIdpDelegationsForADN(const ContextPtr& ctx, const FQDN& adn) const;
  IdpDelegations getIdpDelegationsForADNWithDNS(const ContextPtr& ctx, const FQDN& adn) const;
  IdpDelegations getIdpDelegationsForADNWithDoH(const ContextPtr& ctx, const FQDN& adn,
                                                const URL& resolver_url) const;

  // Posting.
  void postCachedAttestation(const ContextPtr& ctx, const Posting& posting) const;
  void checkIDToken(const ContextPtr& ctx, const IIdpClient& client,
                    const std::string& login_email) const;
  void obtainAndPostAttestationV1(const ContextPtr& ctx, const Posting& posting,
                                  const IIdpClient& client);
  orvaned::v1::IDPAttestation obtainAttestation(const ContextPtr& ctx, const Posting& posting,
                                                const IIdpClient& client) const;
  void storeIdpDetailsInLocalStorage(const ContextPtr& ctx,
                                     const IdentityAttestationOptions& options) const;
  bool checkIdpDetailsInLocalStorage(const ContextPtr& ctx,
                                     const IdentityAttestationOptions& options) const;

  ICurly& curly_;
  const std::string proxy_address_;
  std::optional<URL> doh_resolver_url_;

  mutable std::mutex mutex_;  // Guards the two tokens.
  std::string idp_access_token_;
  std::string idp_id_token_;

  ClientCache idp_client_cache_;
  DelegationCache delegation_cache_;
};

}  // namespace orvane
