// Who is on the list: admissions, removals, and the key rotations that make removals true.

#include <algorithm>

#include "meeting/lpl/runner.h"

namespace orvane::lpl {
namespace {

// User ids of participants that no list names any more, kept until a sweep is worth its while.
constexpr size_t kSpareUserIDs = 64;
constexpr size_t kSpareUserIDBytes = 64 << 10;

}  // namespace

std::vector<ParticipantInfoUser> Runner::GetLeftParticipants() const {
  const std::lock_guard lock(mu_);
  return state_.left.ToVector();
}

std::vector<ParticipantInfoUser> Runner::GetKickedParticipants() const {
  const std::lock_guard lock(mu_);
  return state_.kicked.ToVector();
}

uint32_t Runner::GetMkSeqno() const {
  const std::lock_guard lock(mu_);
  return state_.mk_seqno;
}

uint32_t Runner::GetHighestGeneration() const {
  const std::lock_guard lock(mu_);
  return std::max(state_.mk_seqno, in_use_generation_.value_or(0));
}

std::optional<UserID> Runner::UIDForParticipant(const MeetingParticipant& participant) const {
  const std::lock_guard lock(mu_);
  const auto found = uids_.find(participant.ToMapKey());
  return found == uids_.end() ? std::nullopt : std::optional(found->second);
}

PKPHash Runner::GetKeyedParticipantPKPHash(const ContextPtr& ctx,
                                           const MeetingParticipant& participant) const {
  const Snapshot::Participants keyed = snapshot_.Keyed();
  const auto found = std::ranges::find(*keyed, participant, &ParticipantInfoUser::get_participant);
  if (found != keyed->end()) return pkps_->PKPHashForParticipant(ctx, *found);

  const std::string text = "unable to find keyed participant PKP hash: mp: " + participant.printf();
  OV_LOG_ERROR(ctx, text);
  OV_THROW(kGeneric, kParticipantDeviceKey, text);
}

Runner::Lock Runner::lockAfterTakeover(const ContextPtr& ctx) {
  snapshot_.AwaitTakeover(ctx);
  return Lock(mu_);
}

bool Runner::isKicked(const ParticipantInfoUser& user) const {
  return state_.isKicked(user) || next_.isKicked(user);
}

bool Runner::isLockedOut(const ParticipantInfoUser& user) const {
  return state_.is_locked && !state_.existingParticipant(user) && !next_.existingParticipant(user);
}

// Nobody that the host can name has such ids, and the links that named it would be larger than
// a follower takes.
void Runner::requireIdsWithinBound(const ContextPtr& ctx, const ParticipantInfoUser& user) const {
  if (!EntryIdsTooLong(user)) return;
  const std::string text =
      StrCat("refusing ", user.printf_short(), ": its ids take ", EntryIdBytes(user), " bytes");
  OV_LOG_ERROR(ctx, text);
  OV_THROW(kGeneric, kNone, text);
}

void Runner::AddKeyedParticipant(const ContextPtr& ctx, const ParticipantInfoUser& user) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  requireIdsWithinBound(ctx, user);
  const Lock lock = lockAfterTakeover(ctx);
  if (isKicked(user)) reject_participant(ctx, user, "Kicked user rejected from meeting.");
  if (isLockedOut(user)) {
    sendMeetingLockRejection(ctx, user);
    throw MeetingLockRejectionError();
  }
  RequireMainMeetingMember(ctx, user);
  // Somebody about to be written as left is being given the key after all. The list must say so.
  if (next_.isLeft(user) || !(state_.isKeyed(user) || next_.isKeyed(user))) {
    next_.addKeyedParticipant(user, &uids_);
  }
  scheduleNow();
}

void Runner::reject_participant(const ContextPtr& ctx, const ParticipantInfoUser& user,
                                const std::string& message) {
  listener_->OnParticipantRejected(ctx, user.get_participant());
  OV_THROW_INTERNAL(kMeetingLockRejection, kNone, message);
}

void Runner::NoteDeparture(const ContextPtr& ctx, const MeetingParticipant& participant) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  const uint32_t in_use = rotations_.LatestScheduled();
  if (is_leader_ || in_use == 0 || !state_.keyed.find(participant.ToMapKey())) return;
  // The earliest leave that no rotation has followed yet counts. A seed that we hold back clears
  // nothing, as we do not encrypt with it.

  if (departure_ && std::max(in_use, state_.mk_seqno) <= departure_->generation) return;
  departure_ = Departure{GetClock()->MonotonicTime(), in_use};
}

bool Runner::NoteRefusedSeed(const ContextPtr& ctx, uint32_t generation) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  // A seed held back from a parting leader makes none of the next leader's old.
  if (is_leader_ || leadersGenerationLocked() > generation) return false;
  refused_generation_ = std::max(refused_generation_.value_or(0), generation);
  return true;
}

void Runner::RemoveParticipant(const ContextPtr& ctx, const ParticipantInfoUser& user,
                               ParticipantLeftReason reason) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  // Nobody with such ids was keyed, nor can be.
  requireIdsWithinBound(ctx, user);
  const Lock lock = lockAfterTakeover(ctx);
  // A leaver whose key pack can no longer be read comes without a device key; the list holds it,
  // and the leave must keep it, or the device is a stranger when it comes back.
  const ParticipantInfoUser* listed = nullptr;
  if (user.get_device_public_key_hex().empty()) {
    listed = next_.keyed.find(user.ToMapKey());
    if (!listed) listed = state_.keyed.find(user.ToMapKey());
  }
  removal_queue_.push_back({listed ? *listed : user, state_.mk_seqno, reason});
  scheduleNow();
}

void Runner::RemoveParticipantByMapKey(const ContextPtr& ctx, const MeetingParticipant::MapKey& key,
                                       ParticipantLeftReason reason) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const Lock lock = lockAfterTakeover(ctx);
  const ParticipantInfoUser* user = state_.keyed.find(key);
  if (!user) user = state_.left.find(key);
  if (!user) return;
  removal_queue_.push_back({*user, state_.mk_seqno, reason});
  scheduleNow();
}

bool Runner::IsQueuedForRemoval(const ContextPtr& ctx,
                                const MeetingParticipant& participant) const {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  return std::ranges::any_of(removal_queue_, [&participant](const RemovalEntry& entry) {
    return entry.user.get_participant() == participant;
  });
}

bool Runner::IsListedAsLeft(const ContextPtr& ctx, const MeetingParticipant& participant) const {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  return state_.left.contains(participant.ToMapKey());
}

void Runner::drainRemovalQueueLocked() {
  const auto is_due = [this](const RemovalEntry& entry) {
    return entry.mk_seqno < state_.mk_seqno;
  };
  for (const RemovalEntry& entry : removal_queue_) {
    if (!is_due(entry)) continue;
    if (entry.reason.code == ParticipantLeftReason::kKicked && !state_.isKicked(entry.user)) {
      next_.removeParticipant(entry.user, entry.reason, &uids_);
    } else if (entry.reason.code == ParticipantLeftReason::kLeft && !state_.isLeft(entry.user)) {
      next_.removeParticipant(entry.user, entry.reason, &uids_);
      device_keys_.trackLeftUserDeviceKey(entry.user);
    }
  }
  std::erase_if(removal_queue_, is_due);
}

void Runner::OnKeyRotation(const ContextPtr& ctx, uint32_t generation,
                           std::chrono::milliseconds delay) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const Lock lock = lockAfterTakeover(ctx);
  in_use_generation_ = std::max(in_use_generation_.value_or(0), generation);

  // With a change pending the key is the next leader's, even if we have not stepped down yet.
  if (!is_leader_ || pending_leader_change_) {
    held_from_leader_ = std::max(held_from_leader_, generation);
    rotations_.HoldBack(generation, delay);
    if (state_.mk_seqno >= generation) rotations_.notifyKeyGenerationFromHeartbeat(ctx, generation);
  } else if (state_.mk_seqno < generation) {
    state_.mk_seqno = generation;
    publishRosterRule();
    drainRemovalQueueLocked();
    rotations_.notifyKeyRotation(ctx, generation, delay);
    scheduleNow();
  }
}

void Runner::InitiateMCMCryptoSession(const ContextPtr& ctx, uint64_t session) {
  rotations_.mk_message_sender().SessionInitiated(ctx, session);
}

void Runner::EndMCMCryptoSession(const ContextPtr& ctx, uint64_t session) {
  rotations_.mk_message_sender().SessionDestructed(ctx, session);
}

void Runner::OnParticipantProfileUpdate(const ContextPtr& ctx, const ParticipantInfoUser& user) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const std::lock_guard lock(mu_);
  if (me_.SamePerson(user)) me_ = user;
  if (!profileUpdateLocked(user)) {
    OV_THROW_INTERNAL(kTransient, kNone, "OnParticipantProfileUpdate: participant not found");
  }
  scheduleNow();
}

// The user ids serve the host's news of participants that the list still names: a leader can name
// any number of others, one list after another, under ids as long as it likes. Swept once they are
// twice as many as the lists name, or take twice the bytes of the ids that the lists hold, so that
// a sweep costs no more than the entries added since the last. Counting them costs no more than
// the copy of the list that every change makes.
void Runner::forgetUnlistedUserIDsLocked() {
  const size_t listed =
      state_.participant_size() + next_.participant_size() + removal_queue_.size();
  size_t listed_bytes = 0;
  for (const State* list : {&state_, &next_}) {
    listed_bytes += list->keyed.id_bytes() + list->left.id_bytes() + list->kicked.id_bytes();
  }
  for (const RemovalEntry& entry : removal_queue_) listed_bytes += SetByUser::IdBytes(entry.user);
  size_t held_bytes = 0;
  for (const auto& [key, uid] : uids_) held_bytes += key.muid.id.size() + uid.str().size();
  if (uids_.size() <= 2 * listed + kSpareUserIDs &&
      held_bytes <= 2 * listed_bytes + kSpareUserIDBytes) {
    return;
  }
  UserIDsByParticipant kept;
  const auto keep = [&](const ParticipantInfoUser& user) {
    if (const auto found = uids_.find(user.ToMapKey()); found != uids_.end()) kept.insert(*found);
  };
  for (const State* list : {&state_, &next_}) {
    for (const ParticipantInfoUser& user : list->keyed) keep(user);
    for (const ParticipantInfoUser& user : list->left) keep(user);
    for (const ParticipantInfoUser& user : list->kicked) keep(user);
  }
  for (const RemovalEntry& entry : removal_queue_) keep(entry.user);
  uids_ = std::move(kept);
}

bool Runner::profileUpdateLocked(const ParticipantInfoUser& user) {
  if (next_.isKeyed(user) || state_.isKeyed(user)) {
    next_.keyed.UpsertAtEnd(user);
  } else if (next_.isLeft(user) || state_.isLeft(user)) {
    next_.left.UpsertAtFront(user);
  } else {
    return false;
  }
  return true;
}

bool Runner::CheckDeviceKeyAndAddLeftEntry(const ContextPtr& ctx, const ParticipantInfoUser& user) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  requireIdsWithinBound(ctx, user);
  const Lock lock = lockAfterTakeover(ctx);
  if (device_keys_.IsPseudonymised(user) || CheckDeviceKey(ctx, user)) return false;
  next_.addLeftListParticipant(device_keys_.Pseudonymise(user), &uids_);
  scheduleNow();
  return true;
}

bool Runner::CheckDeviceKey(const ContextPtr& ctx, const ParticipantInfoUser& user) const {
  if (device_keys_.Contradicts(user)) {
    OV_LOG_ERROR(ctx, "device key doesn't match user_id=*****; hw_id=*****; meeting_userid=*****");
    return false;
  }
  if (!verifySplitViewUser(user)) {
    OV_LOG_ERROR(ctx, "split view user device key check failure");
    return false;
  }
  return true;
}

// A split view is one more camera of a room system, and has that system's device key.
bool Runner::verifySplitViewUser(const ParticipantInfoUser& user) const {
  return !user.get_participant().profile.IsSplitView() ||
         std::ranges::any_of(state_.keyed, [&user](const ParticipantInfoUser& room) {
           return room.get_participant().profile.IsRoomWithSplitView() &&
                  room.get_device_public_key_hex() == user.get_device_public_key_hex();
         });
}

}  // namespace orvane::lpl
