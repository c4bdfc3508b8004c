// One operation for each endpoint of the key server.

#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/version.h"
#include "net/orvaned_messages.h"
#include "net/performance_instrumenter.h"
#include "net/rest_orvaned_client.h"
#include "sigchain/access_token.h"

namespace orvane {
namespace {

using enum HTTPMethod;

// How long an event may take to post, retries included.
constexpr std::chrono::seconds kEventTimeLimit{60};
using DetachedSig = IOrvanedClient::DetachedSig;

// Fills in the client's token as it stands now, replacing any that `request` already holds. The
// request is taken by value, so a caller's own message stays as it was. The token is read once: a
// later UpdateAccessToken does not reach a request that is already built.
template <typename Request>
Request WithAccessToken(const IOrvanedClient& client, Request request = {}) {
  request.mutable_access_token()->set_token(client.GetAccessToken());
  return request;
}

// The meeting and phone call requests share these field names, so one template fills both. The
// flag that differs between them is left for the caller to set.
template <typename Request, typename Binding>
Request KeySigningRequest(const Binding& binding, const DetachedSig& sig) {
  Request request;
  *request.mutable_req() = binding;
  request.mutable_sig()->set_sig(sig.to_string());
  *request.mutable_semver() = g_semversion.Export();
  request.set_client_flag(true);
  return request;
}

// Tests presence, not validity. An empty body parses without error into a message with no field
// set, so without this check a caller would go on with an empty signature and server key.
template <typename Response>
Response RequireBinding(Response response) {
  if (!response.has_lifespan() || !response.has_sig() || !response.has_server_key() ||
      !response.has_other_server_keys()) {
    throw ProtobufMissingFieldException();
  }
  return response;
}

// Builds the part that both attestation posts have in common. The protocol version of the one and
// the sequence number and flag of the other are added by the callers.
template <typename Request>
Request AttestationPost(const IOrvanedClient& client, const MeetingParticipant& participant,
                        const std::string& isk, UtcTime expiry, bool show_email, bool show_name,
                        const std::string& signed_attestation) {
  // Thrown while the request is being built, so nothing has been sent yet.
  if (isk.empty()) throw ClientException(ErrorCode::kGeneric, "passed empty ISK");
  Request request;
  request.mutable_isk()->set_key(isk);
  request.mutable_meeting_user_id()->set_id(participant.muid.toString());
  *request.mutable_sigchain_token() =
      sigchain_utils::make_sigchain_token(v1::SigchainToken::WAK, client.GetAccessToken());
  *request.mutable_attestation_exp() = ToProto(expiry);
  // The mutable_ calls create the nested messages, so the visibility is present in the request
  // even when both flags are false.
  v1::IdentifierVisibility& shown = *request.mutable_id_visibility()->mutable_identifier();
  shown.set_email(show_email);
  shown.set_name(show_name);
  request.mutable_signed_attestation()->set_serialized(signed_attestation);
  return request;
}

}  // namespace

// `operation` and `line` are default arguments, which the compiler evaluates where call() is
// written. An error therefore names the endpoint method, such as GetUserContactInfo, and not this
// template.
template <typename Response>
Response RESTOrvanedClient::call(const ContextPtr& ctx, const Endpoint& endpoint,
                                 const Message& request, const char* operation, int line) const {
  // Has to precede doCurl, so that a context of the wrong kind fails before a request goes out.
  RequireWorkerThread(ctx, operation, line);
  std::string body = doCurl(ctx, endpoint, request);
  // Set up before the parse, so that it covers the body when ParseProtoOrThrow throws as well as
  // on return.
  const ScopedWipe wipe(body);
  return ParseProtoOrThrow<Response>(body);
}

// The endpoints of version 2.0 whose request is the caller's and whose response needs no check.
#define OV_PLAIN_ENDPOINT(name, method, path)                                          \
  v1::name##Response RESTOrvanedClient::name(const ContextPtr& ctx,                    \
                                             const v1::name##Request& request) const { \
    return call<v1::name##Response>(ctx, {method, "2.0", path}, request);              \
  }

// This line defines GetSigchainBatch, which sends {GET, "2.0", "sigchainBatch"} with no time
// limit. The request goes out as the caller filled it in: no access token is added here, unlike in
// the methods that use WithAccessToken.
OV_PLAIN_ENDPOINT(GetSigchainBatch, GET, "sigchainBatch")
OV_PLAIN_ENDPOINT(GetEmailSigchain, GET, "emailSigchain")
OV_PLAIN_ENDPOINT(GetEntityInfoViaEmailBatch, GET, "entityInfoViaEmailBatch")
OV_PLAIN_ENDPOINT(PostUserRoot, POST, "user/root")
OV_PLAIN_ENDPOINT(PostDeviceAdd, POST, "device/add")
OV_PLAIN_ENDPOINT(PostDeviceApprove, POST, "device/approve")
OV_PLAIN_ENDPOINT(PostDeviceRevoke, POST, "device/revoke")
OV_PLAIN_ENDPOINT(PostDeviceRotate, POST, "device/rotate")
OV_PLAIN_ENDPOINT(PostDeviceRename, POST, "device/rename")
OV_PLAIN_ENDPOINT(PostDeviceAddAndApprove, POST, "device/addAndApprove")
OV_PLAIN_ENDPOINT(PostSetLockdown, POST, "user/setLockdown")
OV_PLAIN_ENDPOINT(PostPerUserKeyRotate, POST, "puk/rotate")

#undef OV_PLAIN_ENDPOINT

void RESTOrvanedClient::PostDeviceKey(const ContextPtr& ctx,
                                      const v1::PostDeviceKeyRequest& request) const {
  // The answer has no content to parse, so this method goes straight to doCurl and must make the
  // check that call() makes for the others.
  OV_REQUIRE_WORKER_THREAD(ctx);
  doCurl(ctx, {POST, "1.0", "deviceKey"}, request);
}

v1::GetKeyWrappingKeyResponse RESTOrvanedClient::GetKeyWrappingKey(
    const ContextPtr& ctx, const std::string& device_id) const {
  // The user is the one the global context holds, so a caller can choose the device but not the
  // user.
  auto request = WithAccessToken<v1::GetKeyWrappingKeyRequest>(*this);
  *request.mutable_uid() = ToProto(GCtx()->GetUID());
  request.mutable_device_id()->set_device_id(device_id);
  return call<v1::GetKeyWrappingKeyResponse>(ctx, {GET, "1.0", "kwk"}, request);
}

v1::ServerKeysResponse RESTOrvanedClient::ServerKeys(const ContextPtr& ctx) const {
  // Without this, the check in call() would still refuse the context, but would name
  // ServerKeysExt, the method that calls it.
  OV_REQUIRE_WORKER_THREAD(ctx);
  v1::ServerKeysRequest request;
  request.set_client_flag(true);
  return ServerKeysExt(ctx, request);
}

v1::ServerKeysResponse RESTOrvanedClient::ServerKeysExt(
    const ContextPtr& ctx, const v1::ServerKeysRequest& request) const {
  auto response = call<v1::ServerKeysResponse>(ctx, {GET, "1.0", "serverKeys"}, request);
  // A repeated field that was left out looks the same as an empty one, so both are refused here.
  // Callers may count on at least one key.
  if (response.keys().empty()) throw ProtobufMissingFieldException("keys");
  return response;
}

v1::SignKeyForMeetingResponse RESTOrvanedClient::SignKeyForMeeting(
    const ContextPtr& ctx, const v1::MeetingBindingRequestWOOF& binding, const DetachedSig& sig,
    bool is_leader) const {
  auto request = KeySigningRequest<v1::SignKeyForMeetingRequest>(binding, sig);
  request.set_is_leader(is_leader);
  // The binding is checked after the parse, so a response that lacks a field fails the call
  // without another attempt: the retries have ended by then.
  return RequireBinding(
      call<v1::SignKeyForMeetingResponse>(ctx, {POST, "1.0", "signKeyForMeeting"}, request));
}

v1::SignKeyForPhoneCallResponse RESTOrvanedClient::SignKeyForPhoneCall(
    const ContextPtr& ctx, const v1::PhoneCallBindingRequestWOOF& binding, const DetachedSig& sig,
    bool call_flag) const {
  // Differs from the meeting request in its binding type and in its flag, which is set below.
  auto request = KeySigningRequest<v1::SignKeyForPhoneCallRequest>(binding, sig);
  request.set_call_flag(call_flag);
  return RequireBinding(
      call<v1::SignKeyForPhoneCallResponse>(ctx, {POST, "1.0", "signKeyForPhoneCall"}, request));
}

v1::GetIDPAttestationResponse RESTOrvanedClient::GetAttestation(
    const ContextPtr& ctx, const v1::GetIDPAttestationRequest& request) const {
  // Shares its path with PostIDPAttestation, from which only the HTTP method tells it apart. It is
  // written out because its version is not the macro's 2.0 and its name is not that of its
  // messages.
  return call<v1::GetIDPAttestationResponse>(ctx, {GET, "1.2", "attestation"}, request);
}

v1::PostIDPAttestationResponse RESTOrvanedClient::PostIDPAttestation(
    const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
    IDPProtocolVersion version, Expiry expiry, bool show_email, bool show_name,
    const std::string& signed_attestation) const {
  // Comes before the request is built, so a wrong context is reported as such even if the ISK is
  // empty too.
  OV_REQUIRE_WORKER_THREAD(ctx);
  auto request = AttestationPost<v1::PostIDPAttestationRequest>(
      *this, participant, isk, expiry, show_email, show_name, signed_attestation);
  // The number of the enumerator is what is sent, V2 as 2, so renumbering the enum would change
  // the request.
  request.set_idp_protocol_version(static_cast<uint32_t>(version));
  return call<v1::PostIDPAttestationResponse>(ctx, {POST, "1.2", "attestation"}, request);
}

v1::PostSigchainIDPAttestationResponse RESTOrvanedClient::PostSigchainIDPAttestation(
    const ContextPtr& ctx, const MeetingParticipant& participant, const std::string& isk,
    uint64_t seqno, bool aux_flag, Expiry expiry, bool show_email, bool show_name,
    const std::string& signed_attestation) const {
  OV_REQUIRE_WORKER_THREAD(ctx);
  // The same builder as for PostIDPAttestation, with its own sequence number and flag added below.
  // The version in the endpoint, 2.0 against 1.2, keeps the two posts apart on their common path.
  auto request = AttestationPost<v1::PostSigchainIDPAttestationRequest>(
      *this, participant, isk, expiry, show_email, show_name, signed_attestation);
  *request.mutable_user_chain_seqno() = SeqnoToProto(seqno);
  request.set_aux_flag(aux_flag);
  return call<v1::PostSigchainIDPAttestationResponse>(ctx, {POST, "2.0", "attestation"}, request);
}

v1::GetUserContactInfoResponse RESTOrvanedClient::GetUserContactInfo(const ContextPtr& ctx,
                                                                     const UserID& uid) const {
  auto request = WithAccessToken<v1::GetUserContactInfoRequest>(*this);
  *request.mutable_uid() = ToProto(uid);
  // A response without emails is returned as it is, so callers must allow for an empty list.
  return call<v1::GetUserContactInfoResponse>(ctx, {GET, "2.0", "userContactInfo"}, request);
}

v1::PostDelegateKeyBoxesResponse RESTOrvanedClient::PostDelegateKeyBoxes(
    const ContextPtr& ctx, const v1::PerGroupKeySeedBoxes& boxes) const {
  auto request = WithAccessToken<v1::PostDelegateKeyBoxesRequest>(*this);
  *request.mutable_boxes() = boxes;
  return call<v1::PostDelegateKeyBoxesResponse>(ctx, {POST, "2.0", "postDelegateKeyBoxes"},
                                                request);
}

v1::GetDelegateKeyBoxesResponse RESTOrvanedClient::GetDelegateKeyBoxes(
    const ContextPtr& ctx, const UserID& executive) const {
  auto request = WithAccessToken<v1::GetDelegateKeyBoxesRequest>(*this);
  *request.mutable_executive_uid() = ToProto(executive);
  return call<v1::GetDelegateKeyBoxesResponse>(ctx, {GET, "2.0", "getDelegateKeyBoxes"}, request);
}

// Takes any context that may wait, not only a worker's.
void RESTOrvanedClient::NotifyAccountEscrowAdmin(const ContextPtr& ctx,
                                                 const UserID& escrow_admin) const {
  // Calls doCurl directly because call() would insist on a worker. The body of the answer is
  // dropped, and returning at all means that an attempt succeeded, since doCurl throws otherwise.
  auto request = WithAccessToken<v1::SetAccountEscrowAdminRequest>(*this);
  *request.mutable_escrow_admin_uid() = ToProto(escrow_admin);
  doCurl(ctx, {POST, "2.0", "setAccountEscrowAdmin"}, request);
}

v1::PostEventResponse RESTOrvanedClient::PostEvent(const ContextPtr& ctx,
                                                   const v1::PostEventRequest& event) const {
  OV_REQUIRE_WORKER_THREAD(ctx);  // Before the export, which empties the statistics.
  // Works on a copy, as `event` is const. Any token or network statistics the caller put there are
  // replaced. The request is built once, so each attempt carries the same statistics.
  auto request = WithAccessToken(*this, event);
  *request.mutable_net_instrumentation() =
      GetPerfInstrumenter()->GetNetInstrumenter()->StatsForTelemetry();
  // A key server that holds the post would hold up every event behind it.
  return call<v1::PostEventResponse>(ctx, {POST, "1.0", "event", kEventTimeLimit}, request);
}

}  // namespace orvane
