// Obtaining the user's own attestation and leaving it with the key server.

#include "core/backoff.h"
#include "core/base64.h"
#include "core/condition_variable_any.h"
#include "core/insecure_rand.h"
#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "core/text.h"
#include "core/time_format.h"
#include "host/store_tasks.h"
#include "idp/idp_client.h"
#include "idp/idp_manager.h"
#include "idp/signed_attestation.h"
#include "idp/user_for_verification.h"
#include "keys/device_key.h"
#include "net/orvaned_client.h"
#include "proto/client/secret_store.pb.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The first request counts too: attempts 0 to 4 make at most five requests with four waits between
// them.
constexpr int kSnapshotAttempts = 5;

// Random, lest two devices of one user overwrite each other's snapshot in step for ever.
std::chrono::milliseconds SnapshotRetryDelay(int attempt) {
  constexpr auto kMinimum = 100ms;
  // Only the upper bound depends on the attempt. The lower one stays at 100 ms, so later retries
  // are spread over a wider range instead of all moving to a later moment.
  const auto maximum = Backoff::Exponential(kMinimum, 2.0F, 2000ms).Calculate(attempt);
  return std::chrono::milliseconds(
      InsecureRand(int64_t{kMinimum.count()}, int64_t{maximum.count()}));
}

// The two flags are equal in just the two bad cases: shared and empty gives "unexpectedly absent",
// not shared but filled gives "unexpectedly present". The message names the claim and leaves out
// its value, which may be personal.
void checkVisibilitySettings(std::string_view claim, bool shared, const std::string& value) {
  if (shared == value.empty()) {
    OV_THROW(kAttestationInvalid, kNone, "identity attestation visibility settings: ", claim,
             " unexpectedly ", value.empty() ? "absent" : "present");
  }
}

// Others check the attestation against what the key server knows of the user. Were that different
// from the options, they would all find it invalid.
void checkWakInfo(const v1::PostIDPAttestationResponse& response,
                  const IdentityAttestationOptions& options) {
  // A response without info passes unchecked.
  if (!response.has_info()) return;
  const auto compare = [](const std::string& known, const std::string& own, const char* if_empty,
                          const char* if_different) {
    // The match is exact, letter case included, unlike the one in checkIDToken. The first
    // difference throws, so the order of the calls below decides which one is reported when
    // several fields differ.
    if (known != own) throw WakInfoError(known.empty() ? if_empty : if_different);
  };
  const v1::WakInfo& info = response.info();
  compare(info.idp_domain(), options.idp_domain, "empty idp domain", "unexpected idp_domain");
  compare(info.adn(), options.adn, "empty adn", "unexpected adn");
  compare(info.email(), options.email, "empty email", "unexpected email");
}

}  // namespace

// The inputs of one posting, handed to both the cached and the full path. Participant, sharing key
// and options are references, so a Posting must not outlive the call that built it. The access
// token is held by value, so one posting uses the same token throughout.
struct IdpManager::Posting {
  const MeetingParticipant& participant;
  const std::string& identity_sharing_key;
  bool share_email;
  bool share_name;
  const IdentityAttestationOptions& options;
  OwnDomains domains;
  std::string access_token;
};

// Returns true on both paths; failure is reported only by throwing. Options and access token are
// checked first, then the delegation, and only then is it decided whether the provider has to be
// asked.
bool IdpManager::ObtainAndPostAttestationDeviceKeyOnly(
    const ContextPtr& ctx, const MeetingParticipant& participant,
    const std::string& identity_sharing_key, bool share_email, bool share_name,
    const CachedIDPAttestationTypes& cached_types, PostDetails* details) {
  if (!GCtx()->HasIdpInitOptions()) {
    OV_THROW(kIdpOptionsMissing, kNone, "IDP init auth options are not set");
  }
  // A local copy, which posting.options refers to; it has to be declared before posting and live
  // as long.
  const IdentityAttestationOptions options = GCtx()->GetInitAuthOptions().identity_attestation;
  if (options.version != IDPProtocolVersion::V1) {
    OV_THROW(kGeneric, kIdpClient, "Unsupported IDP protocol version: ", options.version);
  }
  const Posting posting{.participant = participant,
                        .identity_sharing_key = identity_sharing_key,
                        .share_email = share_email,
                        .share_name = share_name,
                        .options = options,
                        .domains = OwnDomains(options),
                        .access_token = copyToken(idp_access_token_)};
  if (posting.access_token.empty()) {
    OV_THROW(kTransient, kIdpClient, "OAuth2 access token is not set.");
  }

  const auto& [provider, adn] = posting.domains;
  // This comes before the provider's client is obtained, so a domain that does not delegate to the
  // provider stops the posting before the access token can be sent there.
  checkValidDelegation(ctx, GetOVClient()->GetCloudID(), adn, provider, /*retry_errors=*/true);
  const auto client = getIdpClientWithCache(ctx, provider, /*retry_errors=*/true);

  // Both conditions are needed. The stored details tell whose attestation was last posted, the
  // cached types tell which choice of email and name the server holds. After a change of address
  // the kind may still be cached, yet the details differ and a new attestation is obtained.
  if (checkIdpDetailsInLocalStorage(ctx, options) &&
      cached_types.IsCached(share_email, share_name)) {
    postCachedAttestation(ctx, posting);
    return true;
  }
  // Filled only when the provider is about to be asked, and before the steps that may throw, so
  // the caller has the details even if those fail. Null is allowed.
  if (details) *details = {provider.ToString(), adn.ToString()};
  checkIDToken(ctx, *client, options.email);
  obtainAndPostAttestationV1(ctx, posting, *client);
  return true;
}

// Sends no attestation, which leaves the key server with the one it holds. As none is parsed here,
// there is no expiry to pass on and the current time takes its place.
void IdpManager::postCachedAttestation(const ContextPtr& ctx, const Posting& posting) const {
  const auto response = GetOVClient()->PostIDPAttestation(
      ctx, posting.participant, posting.identity_sharing_key, posting.options.version, UtcTime(),
      posting.share_email, posting.share_name, /*signed_attestation=*/"");
  try {
    // Still needed although the stored details matched the options: the key server's record of the
    // user may have changed since they were stored.
    checkWakInfo(response, posting.options);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "Wak info error (on cached path), aborting: ", error.what());
    throw;
  }
}

// Catches a user who has signed in to the provider as someone else. The attestation does not rest
// on the ID token, so one that is missing or does not verify is no reason to stop.
void IdpManager::checkIDToken(const ContextPtr& ctx, const IIdpClient& client,
                              const std::string& login_email) const {
  const std::string token = copyToken(idp_id_token_);
  if (token.empty()) return;
  // An exception becomes an error result here, which the test below treats like a matching
  // address.
  const auto email = invokeWithErrorCapture("", [&] {
    return json::getStringFromObject(client.VerifyIDToken(ctx, token).payload, "email");
  });
  if (email.IsError() || ascii::to_lower(email.GetResult()) == ascii::to_lower(login_email)) return;

  // Both addresses are masked because this text goes into the log as well as into the exception.
  const ErrorDesc error(ErrorCode::kIdTokenInvalid,
                        "Unexpected IDP email: *****, while login email was: *****");
  OV_LOG_ERROR(ctx, "Failing because of invalid ID token: ", error.printf());
  RethrowErrorDesc(error);
}

// The order matters. Each check on the attestation itself comes before the post, so one that fails
// is never sent. The details are stored last, after the server's info has matched; stored earlier,
// they could send the next posting down the cached path for an identity the server does not
// confirm.
void IdpManager::obtainAndPostAttestationV1(const ContextPtr& ctx, const Posting& posting,
                                            const IIdpClient& client) {
  const DeviceKey& device_key = ctx->GetDeviceKey();
  const auto& [provider, adn] = posting.domains;
  const auto attestation =
      MakeSignedAttestation(device_key, obtainAttestation(ctx, posting, client), adn);

  // Exactly as the other participants will.
  const UserForIdpVerificationWithoutSigchains self(GCtx()->GetUID(), device_key.PublicSigningKey(),
                                                    provider, adn, posting.options.email,
                                                    GetOVClient()->GetCloudID());
  const IdentityAttestationData data = VerifyIAT(ctx, self, SignedIDPAttestationV1(attestation));
  // VerifyIAT is not told what the user chose to share, so that is compared here.
  checkVisibilitySettings("email", posting.share_email, data.email);
  checkVisibilitySettings("name", posting.share_name, data.name);

  const auto response = GetOVClient()->PostIDPAttestation(
      ctx, posting.participant, posting.identity_sharing_key, IDPProtocolVersion::V1, data.exp,
      posting.share_email, posting.share_name, protoSerializeToString(attestation));
  checkWakInfo(response, posting.options);
  storeIdpDetailsInLocalStorage(ctx, posting.options);
}

// The provider keeps one snapshot for each user, so its answer may be about another of the user's
// devices that has just posted too.
v1::IDPAttestation IdpManager::obtainAttestation(const ContextPtr& ctx, const Posting& posting,
                                                 const IIdpClient& client) const {
  const std::string own_key = ctx->GetDeviceKey().PublicSigningKey().to_string();
  v1::IdentitySnapshot snapshot;
  snapshot.mutable_device_key()->set_key(own_key);

  // Left by returning a matching attestation or by the break on the last attempt, which skips a
  // wait that no request would follow. Only a foreign device key leads to another round; an
  // exception from the client ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    v1::IDPAttestation attestation = client.PutIdentitySnapshot(
        ctx, posting.access_token, snapshot, posting.share_email, posting.share_name);
    const auto attested = getIdentitySnapshot(client.VerifyAttestation(ctx, attestation));
    if (attested.device_key().key() == own_key) return attestation;
    if (attempt + 1 == kSnapshotAttempts) break;

    const auto delay = SnapshotRetryDelay(attempt);
    OV_LOG_ERROR(ctx, "Identity snapshot device key mismatch, waiting before retrying: ",
                 fmtDurationSplit(delay));
    SleepOrThrowOnCanceled(ctx, delay);
  }
  OV_LOG_ERROR(ctx, "Identity snapshot device key mismatch.");
  // A cancelled context is reported as such and not as a transient failure of the provider.
  ctx->ThrowOnCanceled();
  OV_THROW_AS("obtainAndPostAttestationV1", kTransient, kIdpClient,
              "Snapshot from idp does not match user");
}

v1::SignedIDPAttestation IdpManager::MakeSignedAttestation(const DeviceKey& device_key,
                                                           const v1::IDPAttestation& attestation,
                                                           const FQDN& adn) {
  return SignedIDPAttestationV1::Sign(device_key, attestation, adn);
}

// The key server says which kinds of attestation it holds, but not for whom they were issued.
void IdpManager::storeIdpDetailsInLocalStorage(const ContextPtr& ctx,
                                               const IdentityAttestationOptions& options) const {
  client::IdpDetailsInSecretStore details;
  details.set_email(options.email);
  details.set_adn(options.adn);
  details.set_idp_domain(options.idp_domain);
  // Base64 around the serialized message is what checkIdpDetailsInLocalStorage decodes, so the two
  // must change together.
  SecretStoreSetTask::RunSync(*GetManager(), ctx, getSecretStoreKeyForIdpDetails(GCtx()->GetUID()),
                              base64::encode_standard(protoSerializeToString(details)));
}

bool IdpManager::checkIdpDetailsInLocalStorage(const ContextPtr& ctx,
                                               const IdentityAttestationOptions& options) const {
  Bytes stored;
  if (!SecretStoreGetTask::RunSync(*GetManager(), ctx,
                                   getSecretStoreKeyForIdpDetails(GCtx()->GetUID()), std::nullopt,
                                   stored)) {
    return false;
  }
  // An entry that cannot be decoded or parsed counts as a mismatch. That costs one more request to
  // the provider, and a successful posting then overwrites the entry.
  try {
    const auto details = ParseProtoOrThrow<client::IdpDetailsInSecretStore>(
        base64::decode_standard_strict(ToStringView(stored)));
    return details.email() == options.email && details.adn() == options.adn &&
           details.idp_domain() == options.idp_domain;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvane
