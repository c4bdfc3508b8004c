// Providers' clients, and the verification of attestations.

#include "idp/idp_manager.h"

#include "core/hex.h"
#include "core/text.h"
#include "idp/idp_client.h"
#include "idp/signed_attestation.h"
#include "idp/user_for_verification.h"
#include "orvane/settings.h"

namespace orvane {
namespace {

constexpr size_t kMaxClaimBytes = 128;
// Hosts know the hosted identity service by this text.
constexpr char kHostedIdpType[] = "Okta";

template <typename... Pieces>
[[noreturn]] void RefuseClaims(const Pieces&... reason) {
  OV_THROW_AS("checkAndGetIdentityAttestationData", kAttestationInvalid, kNone, reason...);
}

// Empty for a claim that is absent.
std::string ReadClaim(const Json::Value& claims, const std::string& name) {
  std::string value = jose::OptionalString(claims, name);
  // Counts bytes, not characters: 128 pass and 129 are refused. Since an absent claim reads as an
  // empty string, each caller decides whether it may be missing.
  if (value.size() > kMaxClaimBytes) RefuseClaims("attestation value <", name, "> is too long");
  return value;
}

// For claims that the provider's key has verified, which includes their times.
IdentityAttestationData checkAndGetIdentityAttestationData(const UserForIdpVerification& user,
                                                           const Json::Value& claims,
                                                           IDPProtocolVersion version) {
  IdentityAttestationData data;
  data.iss = ReadClaim(claims, "iss");
  if (data.iss.empty()) RefuseClaims("no issuer base url provided");
  const FQDN provider = user.GetIdpDomain();
  // Both sides go through URL before the comparison, so they are matched in the form that ToString
  // gives and not as the provider happened to write the claim.
  if (URL(data.iss).ToString() != provider.ToURL(URL::Scheme::HTTPS).ToString()) {
    RefuseClaims("invalid issuer");
  }

  data.email = ReadClaim(claims, "email");
  // An absent address is accepted, since the user may not share it; one that is present has to
  // match. Case is ignored for ASCII letters, so "Ann" equals "ann".
  if (!data.email.empty() && ascii::to_lower(data.email) != ascii::to_lower(user.GetEmail())) {
    RefuseClaims(
        "can't validate iat delegation, email doesn't match: iat has <*****> but user has <*****>");
  }
  // Compared with nothing, unlike the address: the name rests on the provider's word alone.
  data.name = ReadClaim(claims, "name");

  const auto expires = TimeClaim(claims, "exp");
  // An attestation must say when it expires. A missing "iat" is tolerated and becomes a default
  // UtcTime.
  if (!expires) throw JWKVerificationError("invalid attestation expiration time");
  data.exp = *expires;
  data.iat = TimeClaim(claims, "iat").value_or(UtcTime());
  data.idp_type = IdpManager::GetIdpTypeFromDomain(provider);
  data.version = version;
  return data;
}

}  // namespace

IdpManager::OwnDomains::OwnDomains(const IdentityAttestationOptions& options)
    : idp(FQDN::ParseWithErrMsg(options.idp_domain, "Failed to parse current user's IDP domain")),
      adn(FQDN::ParseWithErrMsg(options.adn, "Failed to parse current user's ADN")) {}

IdpManager::IdpManager(GlobalContext* gctx, ICurly& curly, const std::string& proxy_address)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "IdpManager"),
      curly_(curly),
      proxy_address_(proxy_address) {}

void IdpManager::SetIdpAccessToken(const std::string& token) {
  const std::lock_guard lock(mutex_);
  idp_access_token_ = token;
}

void IdpManager::SetIdpIDToken(const std::string& token) {
  const std::lock_guard lock(mutex_);
  idp_id_token_ = token;
}

bool IdpManager::HasIdpAccessToken() const {
  const std::lock_guard lock(mutex_);
  return !idp_access_token_.empty();
}

std::string IdpManager::copyToken(const std::string& token) const {
  // The argument must be one of the two token members, and the caller must not hold mutex_, which
  // isn't recursive. Passing it by reference is what puts the copy under the lock; by value, the
  // member would be read before locking.
  const std::lock_guard lock(mutex_);
  return token;
}

IdentityAttestationData IdpManager::VerifyIAT(const ContextPtr& ctx,
                                              const UserForIdpVerification& user,
                                              const ISignedIDPAttestation& attestation) {
  // The order matters. The device's own signature comes before any lookup, and the delegation
  // before the provider is contacted, so a domain named by someone else is asked for its keys only
  // once the account's domain has delegated to it.
  attestation.VerifySelfSignature(user);
  const FQDN provider = user.GetIdpDomain();
  checkValidDelegation(ctx, user.GetCloudID(), user.GetADN(), provider, /*retry_errors=*/false);
  const auto client = getIdpClientWithCache(ctx, provider, /*retry_errors=*/false);
  const VerifiedAttestation verified = attestation.VerifyAttestation(ctx, *client);

  // The provider's signature shows only that it attested some device key. Without this comparison,
  // an attestation issued for another device would be accepted for this user.
  if (const std::string own_key = user.GetDevicePublicKey().to_string();
      verified.device_key.key() != own_key) {
    OV_THROW_AS("verifyAttestation", kAttestationInvalid, kNone,
                "unexpected public key in identity snapshot: expected: ", hexEncode(own_key),
                ", got: ", hexEncode(verified.device_key.key()));
  }
  return checkAndGetIdentityAttestationData(user, verified.payload,
                                            IDPProtocolVersion{attestation.GetVersion()});
}

std::string IdpManager::GetIdpTypeFromDomain(const FQDN& domain) {
  const std::vector<std::string>& labels = domain.GetParts();
  // The count is tested first, which keeps the indexes in range. With a hosted domain of
  // "example.com", "acme.example.com" gives the hosted name, while "a.b.example.com" has four
  // labels and gives its own text.
  const bool hosted =
      labels.size() == 3 && labels[1] + "." + labels[2] == GetSettings()->hosted_idp_domain;
  return hosted ? kHostedIdpType : domain.ToString();
}

std::unique_ptr<IIdpClient> IdpManager::MakeIDPClient(const ContextPtr& ctx,
                                                      const FQDN& idp_domain) {
  auto client = std::make_unique<IdpClient>(GCtx(), curly_);
  client->LoadOpenIDConfiguration(ctx, idp_domain.ToURL(URL::Scheme::HTTPS));
  // Snapshots, and with them the access token, go to the user's own provider only.
  const IdentityAttestationOptions options = GCtx()->GetInitAuthOptions().identity_attestation;
  // An empty option means there is no own provider, and is tested before FQDN parses it. The path
  // is set after loading, because a load replaces the configuration that holds it.
  if (!options.idp_domain.empty() && FQDN(options.idp_domain) == idp_domain) {
    client->SetIDPSnapshotPath(options.idp_snapshot_path);
  }
  return client;
}

IDPOpenIDConfiguration IdpManager::FetchOpenIDConfiguration(const ContextPtr& ctx,
                                                            const FQDN& idp_domain) {
  return getIdpClientWithCache(ctx, idp_domain, /*retry_errors=*/true)->GetIDPOpenIDConfiguration();
}

std::shared_ptr<IIdpClient> IdpManager::getIdpClientWithCache(const ContextPtr& ctx,
                                                              const FQDN& idp_domain,
                                                              bool retry_errors) {
  // Exceptions become error values that the cache can keep like results. The fetch runs under the
  // context that the cache supplies, not directly under the caller's.
  const auto create = [&](const ContextPtr& fetch_ctx) {
    return invokeWithErrorCapture(
        "", [&] { return std::shared_ptr<IIdpClient>(MakeIDPClient(fetch_ctx, idp_domain)); });
  };
  const auto client = idp_client_cache_.GetForKey(ctx, idp_domain, create, retry_errors);
  if (client.IsError()) {
    throw ClientException(
        ErrorCode::kOpenIdConfigurationFailed,
        "Cannot load OpenID configuration for: *****, error: " + client.GetError().printf());
  }
  return client.GetResult();
}

}  // namespace orvane
