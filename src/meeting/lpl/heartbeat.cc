#include "meeting/lpl/heartbeat.h"

#include "core/exceptions.h"
#include "core/hex.h"
#include "crypto/labels.h"
#include "keys/device_key.h"
#include "meeting/keying/annex.h"
#include "meeting/keying/key_pack.h"

namespace orvane::lpl {
namespace {

using Reason = HeartbeatFailureServerReason;

Hash32 SigMaterialHash(const MeetingDesc& desc, const LeaderInfo& li,
                       const client::LPLHeartbeatData& data) {
  client::LPLHeartbeatSigMaterial material;
  *material.mutable_binding() = PopulateLPLBinding(desc, li);
  *material.mutable_data() = data;
  return woofSha256(material);
}

}  // namespace

client::LPLBinding PopulateLPLBinding(const MeetingDesc& desc, const LeaderInfo& li) {
  client::LPLBinding binding;
  binding.set_meeting_id(desc.meeting_id);
  binding.set_meeting_uuid(desc.meeting_uuid);
  binding.set_uid(li.leader.get_uid());
  binding.set_meeting_user_id(ToString(li.leader.get_meeting_uid()));
  binding.set_uqid(li.leader.get_participant().unique_uid);
  binding.set_hwid(li.leader.get_device_id());
  if (li.signing_key) binding.set_signing_key(li.signing_key->to_string());
  if (li.encryption_key) binding.set_encryption_key(li.encryption_key->to_string());
  return binding;
}

wexabox::signing::DetachedSig signHeartbeat(const DeviceKey& key, const MeetingDesc& desc,
                                            const LeaderInfo& li,
                                            const client::LPLHeartbeatData& data) {
  return key.Sign(labels::kSigLeaderParticipantList, SigMaterialHash(desc, li, data));
}

void verifyHeartbeatSig(const MeetingDesc& desc, const LeaderInfo& li,
                        const client::LPLHeartbeat& hb) {
  if (!AnnexMatchesHash(hb.data())) {
    throw HeartbeatException("hash mismatch on V1 annex of LPLHeartbeatData",
                             Reason::kHeartbeatAnnexMismatch);
  }
  if (!li.signing_key) {
    throw HeartbeatException("no leader signing key", Reason::kNoLeaderSigningKey);
  }
  SigningKeyVerifyingOnly(*li.signing_key)
      .Verify(labels::kSigLeaderParticipantList, SigMaterialHash(desc, li, hb.data()),
              SignatureFromField(hb.signature()));
}

void HeartbeatSequence::verifyHeartbeatPrevHash(const ContextPtr& ctx,
                                                const client::LPLHeartbeat& hb) {
  Entry entry{hb, woofSha256(hb)};
  if (!last_) last_ = entry;
  if (last_->hash == entry.hash) return;

  const client::LPLHeartbeatDataAnnex1& annex = hb.data().annex_1();
  if (annex.is_first_heartbeat()) {
    constexpr char kText[] = "first heartbeat received after other heartbeats";
    OV_LOG_TO(logger_, ctx, kError, kText);
    throw HeartbeatException(kText, Reason::kPreviousHeartbeatHash);
  }

  const std::string& prev = annex.prev_heartbeat_hash();
  if (prev.empty()) {
    last_ = std::move(entry);  // An older leader does not chain its heartbeats.
  } else if (prev == ToStringView(last_->hash)) {
    last_ = std::move(entry);
    prev_hash_failures_left_ = 0;
  } else if (prev_hash_failures_left_ > 0) {
    last_.reset();
    --prev_hash_failures_left_;
  } else {
    constexpr char kText[] = "invalid previous heartbeat hash (no chain failures left)";
    OV_LOG_TO(logger_, ctx, kError, kText, ": ", hexEncode(last_->hash), " != ", hexEncode(prev));
    throw HeartbeatException(kText, Reason::kPreviousHeartbeatHash);
  }
}

}  // namespace orvane::lpl
