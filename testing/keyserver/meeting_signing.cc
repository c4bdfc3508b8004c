// The server's signing keys, and its word on which device holds which seat in a meeting.

#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/key_signing.pb.h"
#include "proto/orvaned/v1/server_keys.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

// Bindings begin this long ago, for the sake of clients whose clocks run behind.
constexpr std::chrono::minutes kClockSkew{5};

}  // namespace

void KeyServer::addMeetingSigningEndpoints() {
  AddEndpoint<v1::ServerKeysRequest>(
      "GET", "1.0", "serverKeys",
      [this](const ApiCall&, const v1::ServerKeysRequest&) { return identity_.Publish(); });
  AddEndpoint<v1::SignKeyForMeetingRequest>(
      "POST", "1.0", "signKeyForMeeting",
      [this](const ApiCall&, const v1::SignKeyForMeetingRequest& request) {
        return signKeyForMeeting(request);
      });
}

void KeyServer::SetBindingLifetime(std::chrono::seconds lifetime) {
  const auto held = lock();
  binding_lifetime_ = lifetime;
}

v1::SignKeyForMeetingResponse KeyServer::signKeyForMeeting(
    const v1::SignKeyForMeetingRequest& request) {
  const v1::MeetingBindingRequestWOOF& seat = request.req();
  if (!request.has_semver()) throw ApiError::BadRequest("no version");
  RequireSignature(seat.device_key(), labels::kSigMeetingBindingRequest, woofSha256(seat),
                   request.sig());
  // An ephemeral key is never posted, so an unknown one passes.
  const auto owner = records_->device_key_owners.find(seat.device_key().key());
  if (owner != records_->device_key_owners.end() && owner->second.str() != seat.uid().uid()) {
    throw ApiError::Denied("the device key is another user's");
  }

  v1::ServerKeysResponse published = identity_.Publish();
  const auto now = clock_->UTCnow();
  v1::MeetingBindingWOOF binding;
  *binding.mutable_req() = seat;
  *binding.mutable_user_sig() = request.sig();
  *binding.mutable_lifespan() = ToLifespan(now - kClockSkew, now + binding_lifetime_);
  *binding.mutable_server_key() = published.keys(0).key().key();

  v1::SignKeyForMeetingResponse response;
  *response.mutable_lifespan() = binding.lifespan();
  response.mutable_sig()->set_sig(
      identity_.Sign(labels::kSigMeetingBinding, woofSha256(binding)).to_string());
  *response.mutable_server_key() = published.keys(0);
  response.mutable_other_server_keys()->mutable_keys()->Add(published.keys().begin() + 1,
                                                            published.keys().end());
  response.mutable_x509_certificate_chains()->swap(*published.mutable_x509_certificate_chains());
  response.mutable_identity_sharing_key()->set_key(
      IdentitySharingKey(UserID(seat.uid().uid()), seat.meeting_user_id().id()));
  for (const auto type :
       {v1::EMAIL_F_NAME_F, v1::EMAIL_F_NAME_T, v1::EMAIL_T_NAME_F, v1::EMAIL_T_NAME_T}) {
    const AttestationKind kind{.uid = UserID(seat.uid().uid()),
                               .device_key = seat.device_key().key(),
                               .email = (type & 2) != 0,
                               .name = (type & 1) != 0};
    if (records_->FindAttestation(kind, now)) response.add_cached_attestation_types(type);
  }
  return response;
}

std::string KeyServer::IdentitySharingKey(const UserID& uid,
                                          const std::string& meeting_user_id) const {
  return ToString(wexabox::sha256::hmac_sha256(sharing_secret_, uid.str() + ':' + meeting_user_id));
}

}  // namespace orvane::test
