/*
 * Fills protobuf messages with the values that a signature or derived key has to cover, and mostly
 * returns their woofSha256. Peers compare only the result, so a changed field, value or role gives
 * a different hash and breaks agreement with them. Meeting hashes start from MaterialFor, which
 * ties them to one meeting. The two binding functions return messages instead, because the first
 * one's result is nested in the second.
 */
#include "keys/domain_hashes.h"

#include "core/proto_values.h"
#include "crypto/woof_hasher.h"
#include "proto/client/announcement.pb.h"
#include "proto/client/meeting_seed.pb.h"
#include "proto/orvaned/v1/auth.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"

namespace orvane {
namespace {

namespace asymmetric = wexabox::encryption::asymmetric;
namespace pqc = wexabox::pqc;
namespace signing = wexabox::signing;

// Works for any message with these two setters. Both identifiers go in, so two meetings that share
// an id but not a uuid give different hashes.
template <typename Material>
Material MaterialFor(const MeetingDesc& meeting) {
  Material material;
  material.set_meeting_id(meeting.meeting_id);
  material.set_meeting_uuid(meeting.meeting_uuid);
  return material;
}

}  // namespace

// Kept apart from the hash below so that a caller can have the fields themselves; both use this
// one construction and cannot drift apart.
client::EncryptionKeyAnnouncementSigMaterial encKeyAnnounceMaterial(
    const MeetingDesc& meeting, const MeetingParticipant& participant,
    const signing::PublicKey& signing_key, const asymmetric::PublicKey& encryption_key) {
  auto material = MaterialFor<client::EncryptionKeyAnnouncementSigMaterial>(meeting);
  material.set_meeting_user_id(participant.muid.toString());
  material.set_hwid(participant.hwid);
  material.set_device_public_key(signing_key.to_string());
  material.set_encryption_public_key(encryption_key.to_string());
  return material;
}

Hash32 encKeyAnnounceAssociatedHash(const MeetingDesc& meeting,
                                    const MeetingParticipant& participant,
                                    const signing::PublicKey& signing_key,
                                    const asymmetric::PublicKey& encryption_key) {
  return woofSha256(encKeyAnnounceMaterial(meeting, participant, signing_key, encryption_key));
}

// The first participant fills the sender field and the second the recipient field, so (A, B) and
// (B, A) hash differently and both ends must agree on who is first. Only the muids go in:
// participants that differ just in hwid give the same hash.
Hash32 meetingSeedMetaHash(const MeetingDesc& meeting, const MeetingParticipant& first,
                           const MeetingParticipant& second) {
  auto material = MaterialFor<client::MeetingSeedMetaMaterial>(meeting);
  material.set_sender_meeting_user_id(first.muid.toString());
  material.set_recipient_meeting_user_id(second.muid.toString());
  return woofSha256(material);
}

// The time is part of the hash, so whoever checks the signature needs the very client_time that
// was used here.
Hash32 postDeviceKeySigHash(const UserID& uid, const std::string& device_id, UtcTime client_time,
                            const signing::PublicKey& signing_key) {
  orvaned::v1::PostDeviceKeyWOOF material;
  *material.mutable_uid() = ToProto(uid);
  material.mutable_device_id()->set_device_id(device_id);
  *material.mutable_client_time() = ToProto(client_time);
  material.mutable_device_key()->set_key(signing_key.to_string());
  return woofSha256(material);
}

Hash32 perPacketKeySeedMetaHash(const MeetingDesc& meeting, const MeetingUserID& muid) {
  auto material = MaterialFor<client::PerPacketKeySeedMetaMaterial>(meeting);
  material.set_meeting_user_id(muid.toString());
  return woofSha256(material);
}

Hash32 pqcCombineADHash(bool a_is_first, const signing::PublicKey& a_signing,
                        const asymmetric::PublicKey& a_encryption, const pqc::PublicKey& a_pq,
                        const signing::PublicKey& b_signing,
                        const asymmetric::PublicKey& b_encryption, const pqc::PublicKey& b_pq) {
  // Puts the keys into one order for both parties. If A calls with (true, A, B) and B with (false,
  // B, A), B's call is swapped to (true, A, B) and both hash the same material. The swapped call
  // passes true, so it recurses once at most. Equal flags on both sides would give two different
  // hashes.
  if (!a_is_first) {
    return pqcCombineADHash(true, b_signing, b_encryption, b_pq, a_signing, a_encryption, a_pq);
  }
  client::KeyExchangeDerivationInfo material;
  // From here on `a` is the first party, and the sender and recipient fields mean first and
  // second, whoever is calling.
  material.set_sender_signing_key(a_signing.to_string());
  material.set_recipient_signing_key(b_signing.to_string());
  material.set_sender_encryption_key(a_encryption.to_string());
  material.set_recipient_encryption_key(b_encryption.to_string());
  material.set_sender_pqc_key(a_pq.to_string());
  material.set_recipient_pqc_key(b_pq.to_string());
  return woofSha256(material);
}

// The device id is the participant's hwid, while the key is passed separately; the caller has to
// supply a key that belongs to that device.
orvaned::v1::MeetingBindingRequestWOOF meetingBindingRequestWoof(
    const UserID& uid, const MeetingParticipant& participant, const signing::PublicKey& device_key,
    const MeetingDesc& meeting) {
  orvaned::v1::MeetingBindingRequestWOOF request;
  *request.mutable_uid() = ToProto(uid);
  request.mutable_device_id()->set_device_id(participant.hwid);
  request.mutable_device_key()->set_key(device_key.to_string());
  request.mutable_meeting_id()->set_id(meeting.meeting_id);
  request.mutable_meeting_uuid()->set_uuid(meeting.meeting_uuid);
  request.mutable_meeting_user_id()->set_id(participant.muid.toString());
  return request;
}

orvaned::v1::MeetingBindingWOOF meetingBindingWoof(
    const orvaned::v1::MeetingBindingRequestWOOF& request,
    const signing::DetachedSig& user_signature, UtcTime start, UtcTime end,
    const signing::PublicKey& server_key) {
  // Embeds the whole request and the user's signature, so a signature over this message also
  // covers both of them, along with the lifespan and the server's key.
  orvaned::v1::MeetingBindingWOOF binding;
  *binding.mutable_req() = request;
  binding.mutable_user_sig()->set_sig(user_signature.to_string());
  *binding.mutable_lifespan()->mutable_start() = ToProto(start);
  *binding.mutable_lifespan()->mutable_end() = ToProto(end);
  binding.mutable_server_key()->set_key(server_key.to_string());
  return binding;
}

}  // namespace orvane
