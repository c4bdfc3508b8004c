// What the meeting and device-key protocols sign or derive keys from, when that is several values
// at once. The material is never sent: the peer rebuilds it from its own copy of the values.
// Nothing is validated here.

#pragma once

#include <string>

#include "core/clock.h"
#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "crypto/signing.h"
#include "orvane/ids.h"
#include "orvane/participant.h"
#include "platform/bytes.h"

namespace client {
class EncryptionKeyAnnouncementSigMaterial;
}
namespace orvaned::v1 {
class MeetingBindingRequestWOOF;
class MeetingBindingWOOF;
}  // namespace orvaned::v1

namespace orvane {

// Signed by a participant to announce its encryption key for one meeting.
client::EncryptionKeyAnnouncementSigMaterial encKeyAnnounceMaterial(
    const MeetingDesc& meeting, const MeetingParticipant& participant,
    const wexabox::signing::PublicKey& signing_key,
    const wexabox::encryption::asymmetric::PublicKey& encryption_key);
Hash32 encKeyAnnounceAssociatedHash(
    const MeetingDesc& meeting, const MeetingParticipant& participant,
    const wexabox::signing::PublicKey& signing_key,
    const wexabox::encryption::asymmetric::PublicKey& encryption_key);

// The context of a meeting seed's box between two participants; their order matters.
Hash32 meetingSeedMetaHash(const MeetingDesc& meeting, const MeetingParticipant& first,
                           const MeetingParticipant& second);

// Signed by a device that posts its key to the key server.
Hash32 postDeviceKeySigHash(const UserID& uid, const std::string& device_id, UtcTime client_time,
                            const wexabox::signing::PublicKey& signing_key);

// The context of one participant's media keys.
Hash32 perPacketKeySeedMetaHash(const MeetingDesc& meeting, const MeetingUserID& muid);

// The context of the combined X25519 and Kyber768 exchange. Two parties that each pass their own
// keys as `a`, and opposite flags, get the same hash.
Hash32 pqcCombineADHash(bool a_is_first, const wexabox::signing::PublicKey& a_signing,
                        const wexabox::encryption::asymmetric::PublicKey& a_encryption,
                        const wexabox::pqc::PublicKey& a_pq,
                        const wexabox::signing::PublicKey& b_signing,
                        const wexabox::encryption::asymmetric::PublicKey& b_encryption,
                        const wexabox::pqc::PublicKey& b_pq);

// What a device signs to bind its key to a seat in a meeting, and what the key server signs back.
orvaned::v1::MeetingBindingRequestWOOF meetingBindingRequestWoof(
    const UserID& uid, const MeetingParticipant& participant,
    const wexabox::signing::PublicKey& device_key, const MeetingDesc& meeting);
orvaned::v1::MeetingBindingWOOF meetingBindingWoof(
    const orvaned::v1::MeetingBindingRequestWOOF& request,
    const wexabox::signing::DetachedSig& user_signature, UtcTime start, UtcTime end,
    const wexabox::signing::PublicKey& server_key);

}  // namespace orvane
