// Who leads the meeting, and what follows from a change.

#include <utility>

#include "host/meeting_tasks.h"
#include "keys/device_key.h"
#include "meeting/joined_meeting.h"
#include "net/telemetry.h"

namespace orvane {
namespace {

// Keeps the current and previous leader under leader_mutex_ and carries a change of leader through
// to the list runner, the rekey controller, the identity poster and the staged seeds. SetLeader
// records the host's choice and pushes followLeaderChange as a task, since that step waits for
// this device's own key pack. The task introduces this device to the runner, names the leader, and
// then replays staged seeds as a follower or forces a rekey as the leader. Lookups copy the leader
// out under the lock and fetch key packs after releasing it.
lpl::LeaderInfo LeaderInfoFromPKP(const VerifiedKeyPack& pkp, const ParticipantProfile& profile) {
  return {participantInfoUserFromPKP(pkp, profile), pkp.encryption_key, pkp.signing_key.PublicKey(),
          pkp.pqc_key};
}

}  // namespace

// The mutex guards the profile, which is kept apart in my_profile_ and can change during the
// meeting; the rest of me_ is copied before the lock is taken.
MeetingParticipant JoinedMeeting::getMe() const {
  MeetingParticipant me = me_;
  const std::lock_guard lock(leader_mutex_);
  me.profile = my_profile_;
  return me;
}

std::optional<MeetingParticipant> JoinedMeeting::getLeaderMaybe() const {
  const std::lock_guard lock(leader_mutex_);
  return leader_;
}

MeetingParticipant JoinedMeeting::getLeaderOrBust() const {
  std::optional<MeetingParticipant> leader = getLeaderMaybe();
  if (!leader) ThrowNoLeader();
  return *std::move(leader);
}

void JoinedMeeting::ThrowNoLeader() { OV_THROW_INTERNAL(kNoLeader, kNone, "leader is null"); }

bool JoinedMeeting::IsLeader(const MeetingParticipant& participant) const {
  const std::lock_guard lock(leader_mutex_);
  // An empty optional equals no participant, so nobody counts as leader until the host has named
  // one.
  return leader_ == participant;
}

// An item from this device itself gives false even while it leads; checkThemLeader excludes itself
// in the same way.
bool JoinedMeeting::checkMeLeader(const MeetingParticipant& participant) const {
  return participant != me_ && isLeader();
}

bool JoinedMeeting::checkThemLeader(const MeetingParticipant& participant) const {
  return participant != me_ && IsLeader(participant);
}

std::shared_ptr<JoinedMeeting::SelfPost> JoinedMeeting::selfPKPPost() const {
  const std::lock_guard lock(leader_mutex_);
  return self_pkp_post_;
}

void JoinedMeeting::SetLeader(const ContextPtr& ctx, const MeetingParticipant& named) {
  // The host's choice, taken whatever its ids: a leader too long for the lists is followed by
  // nobody, as it is never keyed.
  MeetingParticipant leader = named;
  // Cut on the copy before it is stored, so that leader_, and later previous_leader_, hold a name
  // no longer than the lists keep.
  lpl::CutUserName(leader.profile.user_name);
  const bool am_leader = leader == me_;
  std::unique_lock lock(leader_mutex_);
  // Naming the same leader again must stop here: going on would copy the current leader into
  // previous_leader_ and set off another rekey.
  if (leader_ == leader) return;
  // Posted once, at the first leader, and reused at later changes. It has to be set before the
  // push below, because followLeaderChange dereferences it.
  if (!self_pkp_post_) self_pkp_post_ = pkp_poster_->Post(ctx, *meeting_worker_, &pkps_, am_leader);
  const std::optional<MeetingParticipant> old_leader = std::exchange(leader_, leader);
  // After the host names A, B and then C, leader_ is C and previous_leader_ is B. At the first
  // leader there is nobody to remember.
  if (old_leader) previous_leader_ = old_leader;
  // What follows fetches key packs and queues work that takes leader_mutex_ itself, so the lock is
  // not held across it.
  lock.unlock();

  if (old_leader) sendSecurityCodeChangedCallback(ctx, *old_leader, leader);
  rekey_controller_->Setup(ctx);
  push(ctx, [this, am_leader](const ContextPtr& worker_ctx) {
    followLeaderChange(worker_ctx, am_leader);
  });
}

// Compares signing keys and not participants, so a leader who returns under another id with the
// same key causes no callback. If either key pack cannot be fetched, the catch falls through and
// the callback is sent anyway.
void JoinedMeeting::sendSecurityCodeChangedCallback(const ContextPtr& ctx,
                                                    const MeetingParticipant& old_leader,
                                                    const MeetingParticipant& new_leader) {
  const auto device_key = [&](const MeetingParticipant& participant) {
    return pkps_.GetForMeetingParticipant(ctx, participant).signing_key.PublicKeyHex();
  };
  try {
    if (device_key(old_leader) == device_key(new_leader)) return;
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx,
                 "failed to compare signing keys for leader change (forcing send): ", error.what());
  }
  GetManager()->PushNewTask<OnLeaderSecurityCodeChangedTask>(ctx, app_, meeting_desc_, me_);
}

void JoinedMeeting::followLeaderChange(const ContextPtr& ctx, bool am_leader) {
  const ParticipantKeyPackPoster::PostResult* posted = nullptr;
  try {
    posted = &selfPKPPost()->WaitForResolveAndGet(ctx);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "error during PKP poster, bailing: ", error.what());
    // The steps below need the posted key pack, so without it the runner is not told of the leader
    // and no seed is replayed.
    return;
  }
  lpl_runner_->InitializeMe(toParticipantInfoUser(ctx, getMe()), posted->pkp);
  tellRunnerTheLeader(ctx);
  initializeIdentityPoster(ctx, *posted);

  if (!am_leader) {
    // These seeds arrived before this device knew of the leader who sent them, so they are tried
    // again now that leader_ is set.
    replayStagedSeeds(ctx);
    return;
  }
  rekey_controller_->ForceRekey(ctx);
  GetTelemetry()->QueueLeaderChange(ctx, getLeaderOrBust().muid, me_.muid,
                                    meeting_desc_.meeting_uuid,
                                    meeting_desc_.type == MeetingType::kBreakoutRoom);
}

void JoinedMeeting::initializeIdentityPoster(const ContextPtr& ctx,
                                             const ParticipantKeyPackPoster::PostResult& posted) {
  // Each change of leader whose key pack post succeeded comes through here, but the poster is
  // initialized only once.
  if (identity_poster_.IsInitialized()) return;
  if (posted.identity_sharing_key.key().empty()) {
    OV_LOG_ERROR(ctx, "pkp_poster.Post returned empty ISK, not initializing IdentityPoster");
    return;
  }
  identity_poster_.Initialize(ctx, posted.identity_sharing_key, posted.cached_attestation_types);
}

void JoinedMeeting::replayStagedSeeds(const ContextPtr& ctx) {
  for (const Bytes& payload : staged_meeting_seeds_.TakeAll()) {
    // Each payload has its own try, so junk staged ahead of the leader's seed is logged and the
    // loop still reaches the seed.
    try {
      onBBMeetingSeed(ctx, payload);
    } catch (const std::exception& error) {
      OV_LOG_ERROR(ctx, "Exception (", error.what(),
                   ") from processing previously received meeting seed. Ignoring.");
    }
  }
}

// The runner ignores an empty leader, and one that it knows already.
void JoinedMeeting::tellRunnerTheLeader(const ContextPtr& ctx) {
  lpl_runner_->OnLeaderChange(ctx, getLeaderInfo(ctx));
}

lpl::LeaderChange JoinedMeeting::getLeaderInfo(const ContextPtr& ctx) {
  try {
    // Fetching key packs takes time, in which the host may name yet another leader.
    while (true) {
      std::unique_lock lock(leader_mutex_);
      if (!leader_) ThrowNoLeader();
      const MeetingParticipant leader = *leader_;
      const std::optional<MeetingParticipant> previous = previous_leader_;
      lock.unlock();
      lpl::LeaderInfo past = pastLeaderInfo(ctx, previous);
      lpl::LeaderInfo current = currentLeaderInfo(ctx, leader);
      // If the host names B while A's key pack is being fetched, A is no longer the leader here,
      // and the loop starts over with B instead of returning a stale answer.
      if (IsLeader(leader)) return {std::move(current), std::move(past)};
    }
  } catch (...) {
    OV_LOG_ERROR(ctx, "failed to get leader info: ", GetExceptionMessage(std::current_exception()));
    return {};
  }
}

lpl::LeaderInfo JoinedMeeting::currentLeaderInfo(const ContextPtr& ctx,
                                                 const MeetingParticipant& leader) {
  // This device's own keys come from its key pairs and device key, not from a fetched key pack.
  // The previous leader is looked up here too, and may also be this device.
  if (leader != me_) {
    return LeaderInfoFromPKP(pkps_.GetForMeetingParticipant(ctx, leader), leader.profile);
  }
  return {toParticipantInfoUser(ctx, getMe()), meeting_key_pair_.PublicKey(),
          ctx->GetDeviceKey().PublicSigningKey(), meeting_pqc_key_pair_.public_key};
}

// The leader whom the host named before the current one, or nobody. A stored heartbeat names a
// signer too, but that claim is not signed, and anybody can store a heartbeat: taking it would let
// any participant pass for the previous leader, whose list a follower applies and a new leader
// adopts.
lpl::LeaderInfo JoinedMeeting::pastLeaderInfo(const ContextPtr& ctx,
                                              const std::optional<MeetingParticipant>& previous) {
  if (!previous) return {};
  try {
    return currentLeaderInfo(ctx, *previous);
  } catch (const std::exception&) {
    // A former leader's key pack may be gone. Were this to throw, getLeaderInfo would return an
    // empty change and the current leader would be lost with the past one.
    return {};
  }
}

std::string JoinedMeeting::GetLeaderSecurityCode(const ContextPtr& ctx) const {
  const MeetingParticipant leader = getLeaderOrBust();
  if (leader == me_) return ctx->GetDeviceKey().PublicSigningKeySecurityCode();
  return pkps_.GetForMeetingParticipant(ctx, leader).signing_key.PublicKeySecurityCode();
}

ParticipantInfoUser JoinedMeeting::toParticipantInfoUser(const ContextPtr& ctx,
                                                         const MeetingParticipant& participant) {
  try {
    return participantInfoUserFromPKP(pkps_.GetForMeetingParticipant(ctx, participant),
                                      participant.profile);
  } catch (const std::exception&) {
    // A key pack expires, and a leaver's may be gone. The list still knows who it was.
    const std::optional<UserID> uid = lpl_runner_->UIDForParticipant(participant);
    // Throws only when neither the key pack nor the list yields a user id.
    if (!uid) OV_THROW_INTERNAL(kGeneric, kParticipantNotFound, "can't find uid");
    return ParticipantInfoUser({.uid = uid->str(), .participant = participant});
  }
}

void JoinedMeeting::OnParticipantProfileUpdate(const ContextPtr& ctx,
                                               const MeetingParticipant& updated) {
  const std::optional<MeetingParticipant> taken = takeIn(ctx, updated, "the profile");
  if (!taken) return;
  const MeetingParticipant& participant = *taken;
  if (participant == me_) {
    const std::lock_guard lock(leader_mutex_);
    my_profile_ = participant.profile;
  }
  // The lambda holds a copy of participant, which refers into taken and would dangle once this
  // call returns.
  push(ctx, [this, participant](const ContextPtr& worker_ctx) {
    try {
      lpl_runner_->OnParticipantProfileUpdate(worker_ctx,
                                              toParticipantInfoUser(worker_ctx, participant));
    } catch (const std::exception& error) {
      OV_LOG_AS(*this, "OnParticipantProfileUpdate", worker_ctx, kError,
                "unable to update participant profile in LPL: ", error.what());
    }
  });
}

}  // namespace orvane
