// Identity attestations. The server keeps them without judging them, and hands one out to whoever
// shows the token that its owner has posted in a meeting.

#include "core/hex.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "testing/keyserver/records.h"

namespace orvane::test {
namespace {

// A user whose account is not in the records, or who has none, gets an answer with only the email
// filled in.
v1::WakInfo InfoOf(const Records& records, const UserSpec& user) {
  v1::WakInfo info;
  info.set_email(user.email);
  if (const auto account = records.accounts.find(user.account_id);
      account != records.accounts.end()) {
    const auto& chain = account->second.chain.state;
    info.set_adn(chain.get_adn());
    info.set_idp_domain(chain.get_idp_details().idp_domain().domain());
  }
  return info;
}

// The kind is the key of the stored attestations, so posting and fetching must both build it here.
// Whether the attestation may be shared is not part of it, and is tested separately when one is
// fetched.
AttestationKind KindOf(const UserID& uid, const std::string& device_key,
                       const v1::IdentityVisibility& visibility) {
  return {uid, device_key, visibility.identifier().email(), visibility.identifier().name()};
}

// The returned reference points into the call and lives only as long as it does.
const Signer& RequireKnownDevice(const KeyServer& server, const ApiCall& call) {
  if (!call.signer || !server.IsKnownDevice(*call.signer)) throw ApiError::Denied("unknown device");
  return *call.signer;
}

}  // namespace

const PostedAttestation* Records::FindAttestation(const AttestationKind& kind, UtcTime now) const {
  const auto found = attestations.find(kind);
  // Missing and expired are alike to the caller. An attestation whose expiry equals the present
  // time has already expired. Nothing removes expired ones here; a new post of the same kind
  // overwrites them.
  const bool valid = found != attestations.end() && found->second.expires > ToUnixNanos(now);
  return valid ? &found->second : nullptr;
}

void KeyServer::addAttestationEndpoints() {
  AddEndpoint<v1::PostIDPAttestationRequest>(
      "POST", "1.2", "attestation",
      [this](const ApiCall& call, const v1::PostIDPAttestationRequest& request) {
        const UserID uid = RequireToken(request.sigchain_token().token());
        const Signer& device = RequireKnownDevice(*this, call);
        if (request.idp_protocol_version() != 1) throw ApiError::BadRequest("unknown protocol");
        // The key is worked out again from the token's owner and the meeting seat, so the client
        // must have derived the same one for both.
        if (request.isk().key() != IdentitySharingKey(uid, request.meeting_user_id().id())) {
          throw ApiError::Denied("not the identity sharing key of that seat");
        }

        const AttestationKind kind = KindOf(uid, device.key, request.id_visibility());
        // A post with an attestation stores or replaces it. An empty one asks to reuse what is
        // stored, which works only while that has not expired, and only for the same user, device
        // key and visible fields.
        if (const std::string& posted = request.signed_attestation().serialized();
            !posted.empty()) {
          records_->attestations[kind] = {posted, request.attestation_exp().time()};
        } else if (!records_->FindAttestation(kind, clock_->UTCnow())) {
          throw ApiError::BadRequest("no such attestation is cached");
        }
        v1::PostIDPAttestationResponse response;
        *response.mutable_info() = InfoOf(*records_, User(uid));
        return response;
      });

  AddEndpoint<v1::GetIDPAttestationRequest>(
      "GET", "1.2", "attestation",
      [this](const ApiCall& call, const v1::GetIDPAttestationRequest& request) {
        // Any known device may ask; what opens the attestation is the meeting token checked below.
        RequireKnownDevice(*this, call);
        const UserID uid(request.uid().uid());
        // The expected token is an HMAC made from the seat's identity sharing key and the hash of
        // the visibility. A token for another seat or another visibility therefore does not match.
        const Hash32 expected =
            wexabox::sha256::hmac_sha256(IdentitySharingKey(uid, request.meeting_user_id().id()),
                                         woofSha256(request.id_visibility()));
        if (request.meeting_token().type() != v1::SigchainToken::MEETING_TOKEN ||
            request.meeting_token().token() != hexEncode(expected)) {
          throw ApiError::Denied("the user has not shared that");
        }

        v1::GetIDPAttestationResponse response;
        const auto* posted = records_->FindAttestation(
            KindOf(uid, request.device_key().key(), request.id_visibility()), clock_->UTCnow());
        // When nothing valid is stored, or the visibility does not share it, the response is left
        // empty and no error is raised, so the client cannot tell the two cases apart.
        if (posted && request.id_visibility().share_attestation()) {
          response.mutable_signed_attestation()->set_serialized(posted->serialized);
          *response.mutable_info() = InfoOf(*records_, User(uid));
        }
        return response;
      });
}

}  // namespace orvane::test
