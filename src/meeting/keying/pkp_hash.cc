/*
 * Computes a pack's two hashes, derives from the annexless one the key under which the pack is
 * stored, and compares hashes that may lack the full part.
 */
#include "meeting/keying/pkp_hash.h"

#include "core/proto_util.h"
#include "core/str_cat.h"
#include "crypto/woof_hasher.h"
#include "proto/client/key_pack.pb.h"
#include "proto/client/lpl.pb.h"

namespace orvane {
namespace {

// 20 hex digits are the first 10 of the hash's 32 bytes, so the key finds a pack but does not
// prove it.
constexpr size_t kMeetingValueKeyDigits = 20;

// The pack as a client from before annexes sees it. Both announcements are always present.
client::ParticipantKeyPackP2 AnnexlessForm(const client::ParticipantKeyPackP2& pack) {
  // The annex and its hash are left out, so they can change without changing the annexless hash.
  client::ParticipantKeyPackP2 form;
  *form.mutable_device_key_announcement() = pack.device_key_announcement();
  *form.mutable_encryption_key_announcement() = pack.encryption_key_announcement();
  form.set_hwid(pack.hwid());
  form.set_meeting_user_id(pack.meeting_user_id());
  form.set_uqid(pack.uqid());
  return form;
}

}  // namespace

std::string AnnexlessPKPHash::toMeetingValueKey() const {
  return toString().substr(0, kMeetingValueKeyDigits);
}

PKPHash PKPHash::CreateFromLPLHeartbeatLeader(const client::LPLHeartbeat& heartbeat) {
  return PKPHash(AnnexlessPKPHash{protoBytesToHash(heartbeat.leader_pkp_hash())});
}

PKPHash PKPHash::CreateFromKeyPack(const client::ParticipantKeyPackP2& pack) {
  return {{woofSha256(AnnexlessForm(pack))}, {woofSha256(pack)}};
}

std::string PKPHash::toString() const {
  return StrCat("a:", annexless_.toString(), " f:", full_ ? full_->toString() : "?");
}

bool PKPHash::Matches(const PKPHash& other) const {
  // Hashes {A, F} and {A, G} do not match, yet both match {A} alone.
  return annexless_ == other.annexless_ && (!full_ || !other.full_ || *full_ == *other.full_);
}

}  // namespace orvane
