/*
 * Plays an identity provider as a site on the key server's web, giving out a configuration, a key
 * set and signed identity snapshots. Its site and the DNS-over-HTTPS answers share a wrapper that
 * turns away requests not tunnelled through the proxy by a known device. Serve ties an account and
 * its domain to the provider, and AddUser issues the access token that a snapshot request must
 * bear. Documents are built anew for each request, so edits and replacement texts take effect from
 * the next one.
 */
#include "testing/idp/identity_provider.h"

#include "core/hex.h"
#include "core/json.h"
#include "core/url.h"
#include "crypto/random.h"
#include "orvane/settings.h"

namespace orvane::test {
namespace {

constexpr char kKeyId[] = "signing-key";
constexpr int64_t kTokenLifetimeSeconds = 3600;
constexpr int kRecordTypeTXT = 16;

// Plays the proxy in front of `site`.
Web::Site BehindProxy(const KeyServer& server, Web::Site site) {
  // Holds the server by reference and the site by value, so the server must outlive the closure.
  return [&server, site = std::move(site)](const HttpRequest& request) -> HttpAnswer {
    if (!request.privacy_mode() ||
        URL(request.additional_proxy_tunnel()).ToString() != ProxyAddress(server)) {
      return {.transport_error = "not sent through the proxy"};
    }
    const URL url(request.url());
    const std::string& credentials =
        request.additional_proxy_tunnel_headers().at("proxy-authorization");
    try {
      const Signer device = VerifyDeviceToken(
          credentials.substr(std::string_view("Bearer ").size()), "CONNECT",
          url.GetHost() + ":" + url.GetPortOrDefault(), {}, std::nullopt, server.Clock());
      if (!server.IsKnownDevice(device)) throw ApiError::Denied("unknown device");
    } catch (const ApiError& refusal) {
      return {.transport_error = "the proxy refused the tunnel: " + refusal.message};
    }
    return site(request);
  };
}

Json::Value Edited(Json::Value value, const IdentityProvider::Edit& edit) {
  if (edit) edit(value);
  return value;
}

}  // namespace

std::string ProxyAddress(const KeyServer& server) {
  URL url(server.Address());
  // Only the host changes: keys.example becomes proxy.keys.example.
  url.SetHost("proxy." + url.GetHost()).throwIfError();
  return url.ToString();
}

void PublishTXTRecords(KeyServer& server, const std::string& domain,
                       const std::vector<std::string>& records) {
  server.SetTXTRecords(domain, records);

  std::vector<Json::Value> entries;
  entries.reserve(records.size());
  for (const std::string& record : records) {
    // The quotation marks are part of the data, so the record v=spf1 -all is served as "v=spf1
    // -all", quotes included.
    entries.push_back(json::makeObject({{"type", kRecordTypeTXT}, {"data", '"' + record + '"'}}));
  }
  ServeResolverAnswer(server, domain,
                      {.body = json::to_string(json::makeObject(
                           {{"Status", 0}, {"TC", false}, {"Answer", json::makeArray(entries)}}))});
}

void ServeResolverAnswer(KeyServer& server, const std::string& domain, const HttpAnswer& answer) {
  // The name is part of the site's address, which gives each domain an answer of its own.
  server.AddSite(GetSettings()->doh_resolver_url + "?name=" + domain + "&type=TXT",
                 BehindProxy(server, [answer](const HttpRequest&) { return answer; }));
}

IdentityProvider::IdentityProvider(KeyServer& server, IdentityProviderOptions options)
    : server_(server), options_(std::move(options)) {
  server_.AddSite(Url() + "/", BehindProxy(server_, [this](const HttpRequest& request) {
                    return answer(request);
                  }));
}

// The site's closure holds this object, so it has to go first, under the same address that the
// constructor used.
IdentityProvider::~IdentityProvider() { server_.RemoveSite(Url() + "/"); }

void IdentityProvider::Serve(const std::string& account_id, const std::string& adn) {
  server_.SetAccountDomain(account_id, adn);
  server_.SetAccountIDP(account_id, Domain());
  // The SPF record has nothing to do with the provider; a reader has to pass over it to find the
  // delegation, which names the cloud domain and, after the equals sign, this provider's domain.
  PublishTXTRecords(
      server_, adn,
      {"v=spf1 -all", "v=wexaadn " + GetSettings()->commercial_cloud_domain + "=" + Domain()});
}

IdpUser IdentityProvider::AddUser(const std::string& email, const std::string& name) {
  Json::Value claims = basicClaims();
  claims["email"] = email;
  // The access token is 32 hex digits without meaning, while the ID token is a signed JWT with the
  // email but not the name.
  const IdpUser user{email, name, hexEncode(wexabox::random::random_bytes(16)),
                     sign("JWT", claims)};
  const std::lock_guard lock(mutex_);
  // The key is the whole header value, so attest can look it up as received. Adding the same email
  // again leaves the earlier token valid, and both share one snapshot.
  return users_["Bearer " + user.access_token] = user;
}

IdentityAttestationOptions IdentityProvider::OptionsFor(const IdpUser& user,
                                                        const std::string& adn) const {
  return {
      .email = user.email, .idp_domain = Domain(), .adn = adn, .idp_snapshot_path = kSnapshotPath};
}

size_t IdentityProvider::SnapshotRequests() const {
  return server_.HttpRequests(Url() + kSnapshotPath).size();
}

void IdentityProvider::set(Edit& slot, Edit edit) {
  const std::lock_guard lock(mutex_);
  // The slot is one of the edit members, which answer reads under this same lock.
  slot = std::move(edit);
}

void IdentityProvider::ServeConfigurationText(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  configuration_text_ = std::move(text);
}

void IdentityProvider::ServeKeySetText(std::optional<std::string> text) {
  const std::lock_guard lock(mutex_);
  key_set_text_ = std::move(text);
}

std::string IdentityProvider::KeySetText() const { return json::to_string(keySet()); }

HttpAnswer IdentityProvider::answer(const HttpRequest& request) {
  // Held while edits run, so an edit must not call a method of this provider that takes the lock,
  // such as AddUser or another Tamper method.
  const std::lock_guard lock(mutex_);
  const std::string path = URL(request.url()).GetPath();
  if (path == "/.well-known/openid-configuration") {
    // A replacement text wins over an edit, which is then not run.
    if (configuration_text_) return {.body = *configuration_text_};
    return {.body = json::to_string(Edited(configuration(), edit_configuration_))};
  }
  if (path == "/keys") {
    if (key_set_text_) return {.body = *key_set_text_};
    return {.body = json::to_string(Edited(keySet(), edit_key_set_))};
  }
  return path == kSnapshotPath ? attest(request) : HttpAnswer{.status = 404};
}

HttpAnswer IdentityProvider::attest(const HttpRequest& request) {
  const auto bearer = users_.find(HeaderOf(request, "authorization"));
  // Tokens are not removed or timed out here; this is the answer to a header that AddUser did not
  // issue.
  if (bearer == users_.end()) {
    return {.status = 401,
            .headers = {{"WWW-Authenticate",
                         R"(Bearer error="invalid_token", error_description="expired")"}}};
  }
  if (!HeaderOf(request, "accept").starts_with("application/idsnapshot+jwt")) {
    return {.status = 406};
  }
  const IdpUser& user = bearer->second;
  // A POST stores the snapshot and then gets the same signed answer as a request that only reads.
  // Without an earlier POST for the address, reading gives 404.
  if (request.method() == "POST") {
    snapshots_[user.email] = json::getStringFromObject(json::parseStringAsObject(request.payload()),
                                                       "identity_snapshot");
  }
  if (!snapshots_.contains(user.email)) return {.status = 404};

  Json::Value claims = basicClaims();
  claims["identity_snapshot"] = snapshots_[user.email];
  const std::string scopes = URL(request.url()).GetQuery();
  // The whole query is compared. "userinfo=email" adds the email, "userinfo=profile" the name,
  // "userinfo=profile+email" both, and an empty query neither.
  if (scopes == "userinfo=email" || scopes == "userinfo=profile+email") {
    claims["email"] = user.email;
  }
  if (scopes.starts_with("userinfo=profile")) claims["name"] = user.name;
  // The edit comes before the signature, so altered claims still verify and can be caught only by
  // their content.
  return {.body = sign("idsnapshot+jwt", Edited(claims, edit_claims_))};
}

Json::Value IdentityProvider::configuration() const {
  return json::makeObject({{"issuer", Url()},
                           {"authorization_endpoint", Url() + "/authorize"},
                           {"token_endpoint", Url() + "/token"},
                           {"jwks_uri", Url() + "/keys"}});
}

Json::Value IdentityProvider::keySet() const {
  Json::Value key = key_.Jwk();
  // The key id must equal the one that sign puts in the token header, or a reader cannot pair the
  // two.
  json::update(key, json::makeObject({{"kid", kKeyId}, {"use", "sig"}, {"alg", "ES256"}}));
  return json::makeObject({{"keys", json::makeArray({key})}});
}

Json::Value IdentityProvider::basicClaims() const {
  // The provider's own clock, not the server's, which the proxy check uses. At 1000 a token gets
  // iat 1000 and exp 4600.
  const Json::Int64 now = ToUnixSeconds(options_.clock->UTCnow());
  return json::makeObject({{"iss", Url()}, {"iat", now}, {"exp", now + kTokenLifetimeSeconds}});
}

std::string IdentityProvider::sign(const std::string& type, const Json::Value& claims) const {
  // One key signs both kinds of token, so only the type in the header and the claims tell them
  // apart.
  return key_.Sign(json::makeObject({{"alg", "ES256"}, {"kid", kKeyId}, {"typ", type}}), claims);
}

}  // namespace orvane::test
