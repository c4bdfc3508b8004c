/*
 * Talks to one OpenID identity provider: fetches its configuration and signing keys, has it attest
 * identity snapshots, and checks the signatures on the tokens that come back.
 * LoadOpenIDConfiguration must run first, since it fills config_ and keys_, which the const
 * methods then read without a lock; a snapshot also needs the path from SetIDPSnapshotPath, set
 * after the load. Each request passes through doPrivateCurlyRequest, which tunnels it through the
 * proxy, retries it, and turns a lasting refusal into an HTTPResponseException. Verification works
 * from the keys already held and the clock.
 */
#include "idp/idp_client.h"

#include "core/condition_variable_any.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "core/time_format.h"
#include "idp/authenticate_header.h"
#include "idp/idp_manager.h"
#include "net/curly.h"
#include "net/curly_response.h"
#include "net/device_auth_token.h"
#include "net/dns_resolver.h"
#include "platform/ovtls/str.h"
#include "proto/orvaned/v1/attestation.pb.h"

namespace orvane {
namespace {

namespace v1 = ::orvaned::v1;

constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{100};  // Doubles with each attempt.
constexpr uint64_t kStatusOk = 200;
constexpr uint64_t kStatusTooManyRequests = 429;
constexpr int kMinRsaBits = 2048;
constexpr std::string_view kAttestationType = "idsnapshot+jwt";
constexpr char kRequestOperation[] = "doPrivateCurlyRequest";
// The client keeps the configuration's addresses for as long as it lives, for each of many
// providers, and the provider chooses their length. Those in use are a few KiB long.
constexpr size_t kMaxConfigurationBytes = 64 << 10;

// The keys come from one of these URLs, and the user's password goes to another.
URL ReadSecureURL(const Json::Value& document, const std::string& name) {
  URL url = URL::ParseWithErrMsg(json::getStringFromObject(document, name),
                                 "Failed to parse URL in \"" + name + "\" field");
  if (url.GetScheme() != "https") {
    throw ClientException(ErrorCode::kGeneric, "URL in \"" + name + "\" field is not https",
                          ExtCode::kInvalidUrl);
  }
  return url;
}

void RefuseWeakKeys(const JSONWebKey::KeySet& keys) {
  for (const JSONWebKey& key : keys) {
    // The size limit is for RSA; keys of other types pass untouched. One short RSA key refuses the
    // whole set, not just itself: with a 2048-bit and a 1024-bit key listed, the load fails.
    if (key.type() != JSONWebKey::KeyType::kRSA) continue;
    if (const int bits = key.GetRSA().GetSize(); bits < kMinRsaBits) {
      OV_THROW_AS("LoadOpenIDConfiguration", kGeneric, kIdpClient, "key of size ", bits,
                  " bits is too small for RSA");
    }
  }
}

std::string UserInfoQuery(bool show_email, bool show_name) {
  std::vector<std::string> scopes;
  // The order is fixed, profile before email: both flags give "userinfo=profile+email", the
  // address alone gives "userinfo=email", and neither gives "userinfo=" with nothing after it.
  if (show_name) scopes.emplace_back("profile");
  if (show_email) scopes.emplace_back("email");
  return "userinfo=" + ovtls::str::join(scopes, "+");
}

HTTPHeaders SnapshotHeaders(const std::string& access_token) {
  HTTPHeaders headers;
  headers.Set("Content-Type", "application/json;charset=UTF-8");
  // Asks for the same type that VerifyAttestation later demands in the token's "typ" header, so
  // the two uses must change together.
  headers.Set("Accept", StrCat("application/", kAttestationType, ";charset=UTF-8"));
  headers.Set("Authorization", "Bearer " + access_token);
  return headers;
}

v1::IDPAttestation AttestationOf(std::string token) {
  v1::IDPAttestation attestation;
  attestation.set_jwt(std::move(token));
  return attestation;
}

}  // namespace

IdpClient::IdpClient(GlobalContext* gctx, ICurly& curly)
    : Contextified(gctx), LabelingLogger(GetLog(), "IdpClient"), curly_(curly) {}

void IdpClient::LoadOpenIDConfiguration(const ContextPtr& ctx, const URL& base_url) {
  URL url = base_url;
  url.SetPath("/.well-known/openid-configuration").throwIfError();
  // Outside the try block, so a failed request reaches the caller with its own type, whereas a
  // failure to fetch the keys further down is reworded as a configuration that can't be parsed.
  const std::string body = doPrivateCurlyRequest(ctx, HTTPMethod::GET, url, {}, "");
  try {
    if (body.size() > kMaxConfigurationBytes) {
      OV_THROW(kGeneric, kIdpClient, "configuration of ", body.size(), " bytes is larger than ",
               kMaxConfigurationBytes, " bytes");
    }
    const Json::Value document = json::parseStringAsObject(body);
    // Replaces the whole configuration, which also clears a snapshot path set earlier. This
    // happens before the keys are fetched, so a throw from the next steps leaves config_ filled
    // and keys_ as they were. MakeIDPClient lets such a client be destroyed.
    config_ = {.base_url = base_url,
               .authorization_endpoint = ReadSecureURL(document, "authorization_endpoint"),
               .token_endpoint = ReadSecureURL(document, "token_endpoint"),
               .jwks_uri = ReadSecureURL(document, "jwks_uri"),
               .snapshot_path = ""};
    JSONWebKey::KeySet keys = getJSONWebKeys(ctx, config_->jwks_uri);
    RefuseWeakKeys(keys);
    // Stored only after the full set has passed, so keys_ never holds an RSA key under 2048 bits.
    keys_ = std::move(keys);
  } catch (const std::exception& error) {
    // Cancellation during the key request can land in this handler too. Throwing it from here
    // keeps it from being reported as a bad configuration.
    ctx->ThrowOnCanceled();
    OV_THROW(kGeneric, kIdpClient, "can't parse openid configuration: ", error.what());
  }
}

JSONWebKey::KeySet IdpClient::getJSONWebKeys(const ContextPtr& ctx, const URL& jwks_uri) const {
  const std::string body = doPrivateCurlyRequest(ctx, HTTPMethod::GET, jwks_uri, {}, "");
  try {
    return JSONWebKey::LoadJWKSetFromJSON(body);
  } catch (const std::exception& error) {
    OV_THROW(kGeneric, kIdpClient, "can't extract JSON web keys: ", error.what());
  }
}

void IdpClient::SetIDPSnapshotPath(const std::string& path) {
  if (!config_) OV_THROW(kGeneric, kIdpClient, "config field is not set");
  config_->snapshot_path = path;
}

IDPOpenIDConfiguration IdpClient::GetIDPOpenIDConfiguration() const {
  if (!config_) OV_THROW(kGeneric, kIdpClient, "openid-configuration has not been loaded");
  return {config_->authorization_endpoint.ToString(), config_->token_endpoint.ToString()};
}

URL IdpClient::getSnapshotURL(bool show_email, bool show_name) const {
  if (!config_) OV_THROW(kGeneric, kIdpClient, "config field is not set");
  // MakeIDPClient sets the path only for the user's own provider, so a client for another provider
  // stops here, before an access token is put into a request.
  if (config_->snapshot_path.empty()) OV_THROW(kGeneric, kIdpClient, "snapshot URL is not set");
  URL url = config_->base_url;
  url.SetPath(config_->snapshot_path).throwIfError();
  url.SetQuery(UserInfoQuery(show_email, show_name)).throwIfError();
  return url;
}

v1::IDPAttestation IdpClient::PutIdentitySnapshot(const ContextPtr& ctx,
                                                  const std::string& access_token,
                                                  const v1::IdentitySnapshot& snapshot,
                                                  bool show_email, bool show_name) const {
  constexpr char kOperation[] = "putIdentitySnapshotBytes";
  const URL url = getSnapshotURL(show_email, show_name);
  if (access_token.empty()) {
    OV_THROW_AS(kOperation, kIdpAccessTokenInvalid, kNone, "IDP access token is empty");
  }
  const std::string body = json::to_indented_string(
      json::makeObject({{"identity_snapshot", EncodeForExternal(snapshot)}}));
  try {
    return AttestationOf(
        doPrivateCurlyRequest(ctx, HTTPMethod::POST, url, SnapshotHeaders(access_token), body));
  } catch (const HTTPResponseException& refusal) {
    // Any final status but 200 arrives here, a 503 as much as a 401, and takes the code for an
    // invalid token, with the refusal's own message. CurlError and cancellation pass by unchanged.
    // GetAttestation translates nothing and lets HTTPResponseException out.
    OV_THROW_AS(kOperation, kIdpAccessTokenInvalid, kNone, refusal.get_error_msg());
  }
}

v1::IDPAttestation IdpClient::GetAttestation(const ContextPtr& ctx, const std::string& access_token,
                                             bool show_email, bool show_name) const {
  const URL url = getSnapshotURL(show_email, show_name);
  if (access_token.empty()) OV_THROW(kGeneric, kIdpClient, "IDP access token is empty");
  return AttestationOf(
      doPrivateCurlyRequest(ctx, HTTPMethod::GET, url, SnapshotHeaders(access_token), ""));
}

Json::Value IdpClient::VerifyAttestation(const ContextPtr&,
                                         const v1::IDPAttestation& attestation) const {
  const JSONWebToken token = JSONWebToken::LoadJWT(attestation.jwt());
  // The same keys sign tokens for other purposes.
  if (token.typ() != kAttestationType) {
    OV_THROW(kGeneric, kIdpClient, "Unexpected \"typ\" field in JWT header. Type must be: \"",
             kAttestationType, "\"");
  }
  // A JWT signature covers the header as well as the claims, so the type compared above counts
  // only once this call has accepted the same token.
  return JSONWebKey::VerifyWithKeySet(keys_, token, GetClock()).payload;
}

IDTokenVerification IdpClient::VerifyIDToken(const ContextPtr&, const std::string& id_token) const {
  JSONWebToken token = JSONWebToken::LoadJWT(id_token);
  JWTVerification verified = JSONWebKey::VerifyWithKeySet(keys_, token, GetClock());
  // The token is moved from only after verification has read it. The key pointer leads into the
  // client's own set, so it must not be used after the client is gone.
  return {std::move(verified.payload), std::move(token), verified.key};
}

std::string IdpClient::doPrivateCurlyRequest(const ContextPtr& ctx, HTTPMethod method,
                                             const URL& url, const HTTPHeaders& headers,
                                             const std::string& body) const {
  // Each attempt has an id of its own, so that a late answer to the one before cannot pass for
  // this one's.
  const auto make_request = [&] {
    auto request = CurlyHTTPRequest::MakeRequest(ctx, method, url.ToString(), headers, body);
    tunnel(ctx, url, request);
    return request;
  };
  // The URL names the user's organisation, so it stays out of the log.
  const auto log_giving_up = [&](const std::string& reason) {
    OV_LOG_AS(*this, kRequestOperation, ctx, kError, "failed despite ", kAttempts,
              " retries, to url: ***** with ", reason);
  };

  // Pauses follow the first four failures: 100, 200, 400 and 800 ms, 1.5 seconds in all besides
  // the requests themselves. The fifth failure throws before the sleep. The loop needs no end
  // condition, because the last attempt either returns or throws.
  auto delay = kFirstRetryDelay;
  for (int attempt = 1;; ++attempt, delay *= 2) {
    try {
      const auto pending = curly_.Do(make_request());
      const CurlyResponse& response = pending->WaitForResolveAndGet(ctx);
      // Success is exactly 200. Another 2xx status, such as 204, counts as a refusal and is tried
      // again.
      if (response.StatusCode() == kStatusOk) return response.MoveBody();

      const std::string failure = describeRefusal(ctx, url, response);
      if (attempt == kAttempts) {
        log_giving_up(StrCat("HTTP status code: ", response.StatusCode()));
        throw HTTPResponseException(ErrorCode::kGeneric, response.StatusForError(),
                                    OrvanedErrorCode::kNone, failure);
      }
      // Changes only the log: a 429 waits as long as any other refusal. The path is printed
      // without the host.
      if (response.StatusCode() == kStatusTooManyRequests) {
        OV_LOG_ERROR(ctx, "Warning: TOO_MANY_REQUESTS error during a request to: ", url.GetPath(),
                     ". Sleeping for ", fmtDuration(delay));
      }
    } catch (CurlError& error) {
      // A request aborted by cancellation can surface as a CurlError; this check ends the retries
      // and reports the cancellation instead.
      ctx->ThrowOnCanceled();
      // Caught by non-const reference so that masking changes the exception object itself: the
      // bare throw below then carries the masked text to the caller.
      error.set_error_msg(dns::MaskDomain(error.get_error_msg(), url.GetHost()));
      OV_LOG_ERROR(ctx, "curl error: ", error.get_error_msg());
      if (attempt == kAttempts) {
        log_giving_up("curl connection failure");
        throw;
      }
    }
    SleepOrThrowOnCanceled(ctx, delay);
  }
}

void IdpClient::tunnel(const ContextPtr& ctx, const URL& url, CurlyHTTPRequest& request) const {
  const std::string proxy = GCtx()->GetIdpManager()->GetProxyAddress();
  const auto headers = make_tunnel_headers(GCtx(), ctx, url);
  if (!headers) {
    OV_THROW_AS(kRequestOperation, kGeneric, kIdpClient, "cannot create device auth token");
  }
  // Going on without a proxy would show the provider the caller's address, so an empty one is an
  // error. This throw is no CurlError, so the retry loop lets it out at once.
  if (proxy.empty()) {
    OV_THROW_AS(kRequestOperation, kGeneric, kIdpClient, "proxy address is not set in IdpManager");
  }
  request.SetPrivacyMode(proxy, *headers);
}

// Logs the refusal, and returns it with what the provider says about the credentials.
std::string IdpClient::describeRefusal(const ContextPtr& ctx, const URL& url,
                                       const CurlyResponse& response) const {
  const auto log = [&](const auto&... pieces) {
    OV_LOG_AS(*this, kRequestOperation, ctx, kError, pieces...);
  };
  log("unexpected status code (wanted: ", kStatusOk, " got: ", response.StatusCode(), ")");
  std::string failure = StrCat("HTTP status: ", response.StatusCode());
  if (!response.Headers().Has("www-authenticate")) return failure;

  const auto challenge = ParseAuthenticateHeader(response.Headers().Get("www-authenticate"));
  // A malformed header must not hide the refusal itself, so it is logged and the status alone is
  // returned.
  if (challenge.IsError()) {
    log("There is a www-authenticate header but failed to parse: ",
        challenge.GetError().get_error_msg());
    return failure;
  }
  const auto& parameters = challenge.GetResult().parameters;
  std::vector<std::string> reasons;
  for (const std::string name : {"error", "error_description", "resource"}) {
    if (parameters.contains(name)) reasons.push_back(name + ": " + parameters.at(name));
  }
  if (reasons.empty()) {
    log("There is a www-authenticate header but it didn't contain known keys");
    return failure;
  }
  // The host is masked in the joined text before Excerpt is applied, so a name cut in two can't
  // escape the match. A 401 whose one known parameter is an error of invalid_token gives "HTTP
  // status: 401; Failed to auth: error: invalid_token".
  failure += "; Failed to auth: " +
             Excerpt(dns::MaskDomain(ovtls::str::join(reasons, ", "), url.GetHost()));
  log(failure);
  return failure;
}

}  // namespace orvane
