/*
 * Builds and checks the leader's signature over heartbeats, and keeps track of how each heartbeat
 * follows the one before it. Signer and verifier hash the same material, the leader's binding
 * together with the heartbeat data. The sequence works in two phases: a const check classifies a
 * heartbeat as a step, then the caller hands that step to Take or Refuse, which change the state.
 * Each step carries the move count at which it was made, so one that has been overtaken by another
 * change is ignored. Record does both phases at once for the leader's own heartbeats.
 */
#include "meeting/lpl/heartbeat.h"

#include <algorithm>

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
  // A missing key is left out, not refused, so the binding of a leader without keys can still be
  // built.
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
  // Comes before the signature so that a wrong annex is reported under its own reason.
  if (!AnnexMatchesHash(hb.data())) {
    throw HeartbeatException("hash mismatch on V1 annex of LPLHeartbeatData",
                             Reason::kHeartbeatAnnexMismatch);
  }
  // The binding tolerates a missing key, but the dereference below does not.
  if (!li.signing_key) {
    throw HeartbeatException("no leader signing key", Reason::kNoLeaderSigningKey);
  }
  SigningKeyVerifyingOnly(*li.signing_key)
      .Verify(labels::kSigLeaderParticipantList, SigMaterialHash(desc, li, hb.data()),
              SignatureFromField(hb.signature()));
}

// Changes nothing, not even the count of failures left: a miss is paid for in Take, so one that is
// refused costs nothing.
HeartbeatSequence::Step HeartbeatSequence::verifyHeartbeatPrevHash(
    const ContextPtr& ctx, const client::LPLHeartbeat& hb) const {
  using Kind = Step::Kind;
  Step step{.entry = {hb, woofSha256(hb)}, .kind = Kind::kStart, .moves = moves_};
  if (!last_) return step;
  // Has to come before the test for a first heartbeat, or receiving the first one twice would
  // throw.
  if (last_->hash == step.entry.hash) {
    step.kind = Kind::kSame;
    return step;
  }

  const client::LPLHeartbeatDataAnnex1& annex = hb.data().annex_1();
  if (annex.is_first_heartbeat()) {
    constexpr char kText[] = "first heartbeat received after other heartbeats";
    OV_LOG_TO(logger_, ctx, kError, kText);
    throw HeartbeatException(kText, Reason::kPreviousHeartbeatHash);
  }

  const std::string& prev = annex.prev_heartbeat_hash();
  const auto names = [&prev](const Hash32& hash) { return prev == ToStringView(hash); };
  const auto names_refused = [this, &names](bool placed) {
    return std::ranges::any_of(refused_hashes_, [&](const Refused& refused) {
      return refused.placed == placed && names(refused.hash);
    });
  };
  if (prev.empty()) {
    step.kind = Kind::kUnchained;  // An older leader does not chain its heartbeats.
  } else if (names(last_->hash) || names_refused(true)) {
    // A refused heartbeat with a known place still counts as a predecessor. If A is the last, and
    // B names A but is refused, then C naming B is chained although A is still the last.
    step.kind = Kind::kChained;
  } else if (names_refused(false) || std::ranges::any_of(dropped_hashes_, names)) {
    // It follows something seen before, but the place of that one is unknown, so its own is too.
    // Refuse relies on this flag.
    step.kind = Kind::kChained;
    step.placed = false;
  } else if (prev_hash_failures_left_ > 0) {
    // With one failure left, a first unknown predecessor ends here; once that step is taken, the
    // next unknown one throws.
    step.kind = Kind::kMissed;
    step.placed = false;
  } else {
    constexpr char kText[] = "invalid previous heartbeat hash (no chain failures left)";
    OV_LOG_TO(logger_, ctx, kError, kText, ": ", hexEncode(last_->hash), " != ", hexEncode(prev));
    throw HeartbeatException(kText, Reason::kPreviousHeartbeatHash);
  }
  return step;
}

HeartbeatSequence::Step HeartbeatSequence::Unplaced(const client::LPLHeartbeat& hb) const {
  return {.entry = {hb, woofSha256(hb)},
          .kind = Step::Kind::kUnplaced,
          .moves = moves_,
          .placed = false};
}

// Of two steps made at move 5, the first one taken raises the count to 6 and the second is then
// ignored. A repeat of the last heartbeat changes nothing either.
void HeartbeatSequence::Take(Step step) {
  if (step.moves != moves_ || step.kind == Step::Kind::kSame) return;
  ++moves_;
  // The refused ones were placed relative to the old last heartbeat. The dropped hashes stay.
  clearRefused();
  // A joiner's miss starts the sequence again from the heartbeat that it has verified, so that a
  // bootstrap after it starts from that one too, never from whatever the board has stored.
  if (step.kind == Step::Kind::kMissed) {
    --prev_hash_failures_left_;
  } else if (step.kind == Step::Kind::kChained) {
    // Once a heartbeat has chained, the allowance for misses is over, and a later gap throws.
    prev_hash_failures_left_ = 0;
  }
  last_ = std::move(step.entry);
}

void HeartbeatSequence::Refuse(Step step) {
  // With no last one, the next heartbeat is taken wherever it claims its place to be.
  if (step.moves != moves_ || step.kind == Step::Kind::kSame || step.kind == Step::Kind::kStart) {
    return;
  }
  // The last heartbeat stays as it is, but steps checked before this refusal are now out of date.
  ++moves_;
  // Only a chained one has a place: one of an older leader, or a joiner's miss, is not followed on
  // from the last.
  const bool placed = step.kind == Step::Kind::kChained && step.placed;
  const auto known = std::ranges::find(refused_hashes_, step.entry.hash, &Refused::hash);
  if (known == refused_hashes_.end()) {
    // Beyond the limit the oldest hash goes, and a heartbeat that names it counts as a miss again.
    if (refused_hashes_.size() == kMaxRefused) refused_hashes_.pop_front();
    refused_hashes_.push_back({step.entry.hash, placed});
  } else {
    // A place once known is not lost when the same heartbeat is refused again without one.
    known->placed = known->placed || placed;
  }
  if (placed) refused_ = std::move(step.entry);
}

// Leaves the move count alone, so steps already checked can still be taken. Only the hash is kept,
// once, and the oldest makes room at the limit.
void HeartbeatSequence::Drop(const client::LPLHeartbeat& hb) {
  const Hash32 hash = woofSha256(hb);
  if (std::ranges::find(dropped_hashes_, hash) != dropped_hashes_.end()) return;
  if (dropped_hashes_.size() == kMaxRefused) dropped_hashes_.pop_front();
  dropped_hashes_.push_back(hash);
}

// Turning a miss into an unplaced step keeps Take from spending a failure on it.
void HeartbeatSequence::Chain(Step step) {
  if (step.kind == Step::Kind::kMissed) step.kind = Step::Kind::kUnplaced;
  Take(std::move(step));
}

// The leader's own heartbeat becomes the last one even if the check refuses it: a
// HeartbeatException is logged and replaced by an unplaced step. Other exceptions pass through.
void HeartbeatSequence::Record(const ContextPtr& ctx, const client::LPLHeartbeat& hb) {
  std::optional<Step> step;
  try {
    step = verifyHeartbeatPrevHash(ctx, hb);
  } catch (const HeartbeatException& e) {
    OV_LOG_TO(logger_, ctx, kError, "failed to verify heartbeat prev hash as the leader? ",
              e.what());
    step = Unplaced(hb);
  }
  Chain(std::move(*step));
}

// The next heartbeat is then a start, whatever predecessor it names. Raising the count voids steps
// checked earlier; the failures left are not restored.
void HeartbeatSequence::ForgetLast() {
  ++moves_;
  last_.reset();
  clearRefused();
  dropped_hashes_.clear();
}

void HeartbeatSequence::clearRefused() {
  refused_.reset();
  refused_hashes_.clear();
}

}  // namespace orvane::lpl
