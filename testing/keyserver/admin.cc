// Delegates, the escrow administrator and telemetry.

#include "proto/orvaned/v1/account_admin.pb.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "testing/keyserver/records.h"
#include "testing/support/onlooker.h"

namespace orvane::test {
namespace {

// An administrator's token acts for many users; the device's signature says for which.
const UserID& ActingUser(const KeyServer& server, const ApiCall& call, const v1::AuthToken& token) {
  // The signer is set only when the request carried a device token, so this test has to come
  // before the two lines that dereference it.
  if (!call.signer) throw ApiError::Denied("not signed by a device");
  // This passes when the token belongs to the signer, or to an administrator or the escrow
  // administrator of the signer's account.
  server.RequireTokenFor(token.token(), call.signer->uid);
  return call.signer->uid;
}

// Takes the request by value, so that clearing the token changes a copy and the handler can still
// check the token afterwards.
void ShowToOnlooker(v1::PostEventRequest request) {
  request.clear_access_token();
  if (Onlooker* const onlooker = Onlooker::Current())
    onlooker->OnTelemetryEvent(request.SerializeAsString());
}

}  // namespace

void KeyServer::addAdminEndpoints() {
  AddEndpoint<v1::PostDelegateKeyBoxesRequest>(
      "POST", "2.0", "postDelegateKeyBoxes",
      [this](const ApiCall& call, const v1::PostDelegateKeyBoxesRequest& request) {
        const UserID& executive = ActingUser(*this, call, request.access_token());
        for (const v1::PerGroupKeyBox& box : request.boxes().boxes()) {
          // Boxes are appended, so a second post for the same pair adds to the first. The pair is
          // keyed executive first: here the signer is the executive, while getDelegateKeyBoxes
          // reads the same key with the signer as the delegate.
          const UserID delegate(box.receiver_member().id());
          *records_->delegate_boxes[{executive, delegate}].add_boxes() = box;
        }
        return v1::PostDelegateKeyBoxesResponse();
      });

  AddEndpoint<v1::GetDelegateKeyBoxesRequest>(
      "GET", "2.0", "getDelegateKeyBoxes",
      [this](const ApiCall& call, const v1::GetDelegateKeyBoxesRequest& request) {
        const UserID& delegate = ActingUser(*this, call, request.access_token());
        const UserID executive(request.executive_uid().uid());
        v1::GetDelegateKeyBoxesResponse response;
        *response.mutable_boxes() = records_->delegate_boxes[{executive, delegate}];
        return response;
      });

  AddEndpoint<v1::SetAccountEscrowAdminRequest>(
      "POST", "2.0", "setAccountEscrowAdmin",
      [this](const ApiCall&, const v1::SetAccountEscrowAdminRequest& request) {
        const std::string& token = request.access_token().token();
        const UserID admin(request.escrow_admin_uid().uid());
        const UserSpec bearer = User(RequireToken(token));
        // RequireTokenFor alone is not enough, since it also accepts users acting for themselves.
        // It serves below to tie the new escrow administrator to the bearer's account.
        if (!bearer.is_account_admin) throw ApiError::Denied("not an administrator of an account");
        RequireTokenFor(token, admin);
        // Naming the present administrator again changes nothing. Without the comparison each
        // repeat would append another link to the account's chain.
        if (EscrowAdmin(bearer.account_id) != admin) SetEscrowAdmin(bearer.account_id, admin);
        return v1::SetAccountEscrowAdminResponse();
      });

  // Events are kept only as calls. Guests report without a token.
  AddEndpoint<v1::PostEventRequest>("POST", "1.0", "event",
                                    [this](const ApiCall&, const v1::PostEventRequest& request) {
                                      // The onlooker is shown the event before any check, so it
                                      // also sees events that are then refused.
                                      ShowToOnlooker(request);
                                      if (!request.has_semver())
                                        throw ApiError::BadRequest("no version");
                                      // An empty token marks a guest. A token that is given must
                                      // be known, or the event is answered with 401.
                                      if (!request.access_token().token().empty())
                                        RequireToken(request.access_token().token());
                                      return v1::PostEventResponse();
                                    });
}

}  // namespace orvane::test
