// The nine posts that extend a user's chain.

#include "proto/orvaned/v1/link_post.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

ApiError Conflict(std::string message) {
  return {409, OrvanedErrorCode::kSigchainConflict, std::move(message)};
}

// The nine requests hold the same things under different names, or lack them.

template <typename Request>
UserID UserOf(const Request& request) {
  if constexpr (requires { request.uid(); }) {
    return UserID(request.uid().uid());
  } else {
    return UserID(request.user_root_link().uid().uid());
  }
}

template <typename Request>
std::optional<std::string> TokenOf(const Request& request) {
  if constexpr (requires { request.auth_token(); }) return request.auth_token().token();
  if constexpr (requires { request.access_token(); }) return request.access_token().token();
  return std::nullopt;
}

template <typename Request>
v1::LinkPreimages PreimagesOf(const Request& request) {
  if constexpr (requires { request.preimages(); }) return request.preimages();
  return {};
}

template <typename Request>
const v1::PostDeviceKeyRequest* DeviceKeyOf(const Request& request) {
  if constexpr (requires { request.p1_device_key_req(); }) {
    if (request.has_p1_device_key_req()) return &request.p1_device_key_req();
  }
  return nullptr;
}

template <typename Request>
Attachments AttachmentsOf(const Request& request) {
  Attachments attachments;
  if constexpr (requires { request.puk_seed_boxes(); }) {
    attachments.boxes = request.puk_seed_boxes().boxes();
  }
  if constexpr (requires { request.boxes(); }) attachments.boxes = request.boxes().boxes();
  if constexpr (requires { request.puk_pq_part(); }) {
    if (request.has_puk_pq_part()) attachments.puk_pq_parts = {request.puk_pq_part()};
  }
  if constexpr (requires { request.device_pq_public_key(); }) {
    if (request.has_device_pq_public_key()) {
      attachments.device_pq_keys = {request.device_pq_public_key()};
    }
  }
  return attachments;
}

void CheckContinuesChain(const UserRecord& user, const v1::OuterLink& outer) {
  const user_sigchain::State& state = user.chain.state;
  if (outer.seqno().seqno() != state.GetSeqno() + 1) throw Conflict("unexpected seqno");
  if (outer.prev().hash() != state.GetTailHash().hash()) throw Conflict("unexpected prev");
}

// A root link repeats the address and the account that the server has given the user.
void CheckRootIsCurrent(const UserRecord& user, const v1::LinkPreimages& preimages) {
  const auto& emails = preimages.email_details();
  const std::string address = emails.empty() ? "" : Normalized(emails[0].value().email());
  if (address != user.profile.email) throw Conflict("the root names another address");
  if (preimages.account_member().value().account_id().id() != user.profile.account_id) {
    throw Conflict("the root names another account");
  }
}

// Throws, and keeps nothing, unless the link and the keys beside it verify.
void Append(UserRecord& user, const v1::LinkGeneric& link, Attachments attachments) {
  user_sigchain::State state = user.chain.state;
  user_builder::Builder::append_link_internal(state, link);
  for (const auto& key : attachments.device_pq_keys)
    state.add_device_pq_pub_key(key).GetResultOrRethrow();
  for (const auto& part : attachments.puk_pq_parts) state.add_pq_part(part).GetResultOrRethrow();

  user.attachments[state.GetSeqno()] = std::move(attachments);
  user.chain.state = std::move(state);
  *user.chain.links.Add() = link;
}

template <typename Response>
Response Refusal(const std::exception& reason) {
  Response response;
  response.mutable_error()->set_code(static_cast<uint32_t>(OrvanedErrorCode::kSigchainRefused));
  response.mutable_error()->set_message(reason.what());
  return response;
}

}  // namespace

template <typename Response, typename Request, typename Inner>
void KeyServer::addLinkPostEndpoint(const std::string& path, LinkType type,
                                    const Inner& (Request::*inner_link)() const) {
  AddEndpoint<Request>("POST", "2.0", path, [=, this](const ApiCall& call, const Request& request) {
    const UserID uid = UserOf(request);
    if (!call.signer || call.signer->uid != uid || !records_->FindUser(uid)) {
      throw ApiError::Denied("not signed by a device of the user");
    }
    if (const auto token = TokenOf(request)) RequireTokenFor(*token, uid);
    const v1::PostDeviceKeyRequest* device_key = DeviceKeyOf(request);
    if (device_key) checkDeviceKeyPost(*device_key);

    UserRecord& user = records_->users.at(uid);
    const v1::LinkGeneric link =
        ToFetchedLink(request.outer_link(), (request.*inner_link)(), request.link_signatures(),
                      PreimagesOf(request), nextLinkTime());
    if (sigchain_utils::claimed_type(link.outer()) != type) {
      throw ApiError::BadRequest("wrong link type for this endpoint");
    }
    CheckContinuesChain(user, link.outer());
    if (type == LinkType::USER_ROOT) CheckRootIsCurrent(user, link.preimages());

    try {
      Append(user, link, AttachmentsOf(request));
    } catch (const std::exception& reason) {
      return Refusal<Response>(reason);
    }
    // A rotation's link and its key-wrapping key are stored together or not at all.
    if (device_key) storeDeviceKey(*device_key);
    return Response();
  });
}

void KeyServer::addLinkPostEndpoints() {
  using namespace v1;
  using Type = orvane::LinkType;
  addLinkPostEndpoint<PostUserRootResponse>("user/root", Type::USER_ROOT,
                                            &PostUserRootRequest::user_root_link);
  addLinkPostEndpoint<PostDeviceAddResponse>("device/add", Type::USER_DEVICE_ADD,
                                             &PostDeviceAddRequest::device_add_link);
  addLinkPostEndpoint<PostDeviceApproveResponse>("device/approve", Type::USER_DEVICE_APPROVE,
                                                 &PostDeviceApproveRequest::device_approve_link);
  addLinkPostEndpoint<PostDeviceRevokeResponse>("device/revoke", Type::USER_DEVICE_REVOKE,
                                                &PostDeviceRevokeRequest::device_revoke_link);
  addLinkPostEndpoint<PostDeviceRotateResponse>("device/rotate", Type::USER_DEVICE_ROTATE,
                                                &PostDeviceRotateRequest::device_rotate_link);
  addLinkPostEndpoint<PostDeviceRenameResponse>("device/rename", Type::USER_DEVICE_RENAME,
                                                &PostDeviceRenameRequest::device_rename_link);
  addLinkPostEndpoint<PostDeviceAddAndApproveResponse>(
      "device/addAndApprove", Type::USER_DEVICE_ADD_AND_APPROVE,
      &PostDeviceAddAndApproveRequest::device_add_and_approve_link);
  addLinkPostEndpoint<PostSetLockdownResponse>("user/setLockdown", Type::USER_SET_LOCKDOWN,
                                               &PostSetLockdownRequest::set_lockdown_link);
  addLinkPostEndpoint<PostPerUserKeyRotateResponse>("puk/rotate", Type::USER_PER_USER_KEY_ROTATE,
                                                    &PostPerUserKeyRotateRequest::puk_rotate_link);
}

}  // namespace orvane::test
