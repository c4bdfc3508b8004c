// Leader changes. A new leader adopts its predecessor's list and restarts the chain; a follower
// catches up with the last heartbeat.

#include <gsl/util>
#include <utility>

#include "core/proto_util.h"
#include "keys/device_key.h"
#include "meeting/lpl/link.h"
#include "meeting/lpl/runner.h"

namespace orvane::lpl {
namespace {

constexpr int kBootstrapAttempts = 5;

// Set on the context of a bootstrap, to skip the checks that need the meeting to have settled.
constexpr char kBootstrapFlag[] = "bootstrapctxkey";

}  // namespace

bool Runner::isBootstrapCtx(const ContextPtr& ctx) { return ctx->IsTrue(kBootstrapFlag); }

void Runner::OnLeaderChange(const ContextPtr& ctx, const LeaderChange& leaders) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  const ParticipantInfoUser& leader = leaders.first.leader;
  const std::lock_guard lock(mu_);
  const LeaderInfo& last_named = pending_leader_change_ ? pending_leader_change_->first : li_;
  if (leader.IsEmpty() || leader.SamePerson(last_named.leader)) return;
  pending_leader_change_ = leaders;
  held_from_leader_ = 0;  // What comes from now on is the next leader's.
  snapshot_.SetTakingOver(leader.SamePerson(me_));
  scheduleNow();
}

void Runner::setLeaderInfoLocked(const ContextPtr& ctx, Lock& lock) {
  // NOLINTBEGIN(bugprone-unchecked-optional-access): called only with a change pending
  refuseStrangerAsLeader(ctx, pending_leader_change_->first.leader);
  std::tie(li_, prev_li_) = *std::exchange(pending_leader_change_, std::nullopt);
  // NOLINTEND(bugprone-unchecked-optional-access)
  const auto whatever_happens = gsl::finally([this] { endTakeover(); });

  is_leader_ = me_.SamePerson(li_.leader);
  new_leader_unheard_ = !is_leader_;
  if (is_leader_) {
    requireOwnSigningKey(ctx);
    rotations_.DropPending();
    last_broadcast_mk_seqno_ = 0;
  }
  tail_.clear();
  unverifiable_members_.clear();
  hb_time_checker_.Reset();
  publishRosterRule();

  const ContextPtr bootstrap_ctx = ctx->Clone();
  bootstrap_ctx->SetBoolValue(kBootstrapFlag, true);
  try {
    is_leader_ ? bootstrapLeader(bootstrap_ctx, lock) : bootstrapFollower(bootstrap_ctx, lock);
    resolveBootstrap();
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "unable to bootstrap ", is_leader_ ? "leader" : "follower", ": ", e.what());
  }
}

// The change stays pending, so that no pass leads or follows any more.
void Runner::refuseStrangerAsLeader(const ContextPtr& ctx, const ParticipantInfoUser& leader) {
  if (!isLockedOut(leader)) return;
  OV_LOG_ERROR(ctx, "new leader is not in the meeting, dropping out of the meeting: li.leader: ",
               leader.printf());
  state_.leader_change_failed = true;
  snapshot_.SetTakingOver(false);
  OV_THROW_INTERNAL(kMeetingLockRejection, kNone,
                    "Meeting locked policy violated, new leader rejected.");
}

void Runner::requireOwnSigningKey(const ContextPtr& ctx) const {
  if (li_.signing_key == ctx->GetDeviceKey().PublicSigningKey()) return;
  OV_LOG_ERROR(ctx, "we are leader, but our key is not on li_, aborting");
  OV_THROW_AS("setLeaderInfoLocked", kTransient, kLeaderKeyMismatch, "leader public key mismatch");
}

// A change that was announced in the meantime has a takeover of its own, or none.
void Runner::endTakeover() {
  if (!pending_leader_change_) snapshot_.SetTakingOver(false);
}

void Runner::bootstrapLeader(const ContextPtr& ctx, Lock& lock) {
  // Ours has to follow the newest heartbeat, also one that we have not got round to verifying.
  for (const client::LPLHeartbeat& hb : std::exchange(heartbeat_queue_, {})) {
    recordHeartbeat(ctx, hb);
  }
  if (isKicked(li_.leader)) {
    reject_participant(ctx, li_.leader, "Kicked user rejected from meeting");
  }

  // What we have verified as a follower. Each attempt starts from it, so that a board which makes
  // one fail cannot have us take an older list of the previous leader, or none, and lose its kicks.
  const State verified = state_;
  for (int attempt = 1;; ++attempt) {
    try {
      std::vector<std::string> old_chain;
      for (const client::LPLChainLink& link : bootstrapLeaderInitAndBroadcast(ctx, lock)) {
        old_chain.push_back(linkKey(createTail(link)));
      }
      return deleteMeetingValues(ctx, old_chain);
    } catch (const SetMeetingValueException&) {
      if (pending_leader_change_ || shutdown_) throw;
      if (attempt == kBootstrapAttempts) {
        OV_LOG_ERROR(ctx, "failed to init and broadcast");
        throw;
      }
    }
    // The previous leader has posted once more. Start again from what is stored now, but keep
    // the pending changes: whoever was admitted in the meantime does hold the key.
    snapshot_.SetTakingOver(true);
    heartbeats_.ForgetLast();
    state_ = verified;
    tail_.clear();
  }
}

Runner::Links Runner::bootstrapLeaderInitAndBroadcast(const ContextPtr& ctx, Lock& lock) {
  Links adopted = adoptPreviousList(ctx, lock);
  if (state_.t >= kFirstImplausibleCounter) {
    OV_LOG_ERROR(ctx, "the adopted heartbeat counter ", state_.t,
                 " leaves too few: starting afresh");
    state_.t = 0;
  }
  next_.addKeyedParticipant(me_, &uids_);
  state_.mk_seqno = std::max(state_.mk_seqno, in_use_generation_.value_or(0));
  publishRosterRule();
  endTakeover();

  forceChainRestart();
  broadcast(ctx, lock);
  return adopted;
}

Runner::Links Runner::adoptPreviousList(const ContextPtr& ctx, Lock& lock) {
  try {
    if (prev_li_.leader.IsEmpty()) return {};
    const client::LPLHeartbeat hb = getLastHeartbeatForBootstrap(ctx, lock);
    if (claimedSigner(ctx, hb, lock) != prev_li_.leader.ToMapKey()) {
      // Not the previous leader's, so its list is never taken; but the host stores ours only over
      // it, so our first heartbeat follows it, also when we refused it as a follower.
      recordHeartbeat(ctx, hb);
      return {};
    }
    return verifyAndApplyHeartbeat(ctx, prev_li_, hb, MonotonicTimestampOptions::kSkip, lock);
  } catch (const std::exception&) {
    // The first leader finds nothing, and a former follower goes on from the list it has verified.
    return {};
  }
}

void Runner::bootstrapFollower(const ContextPtr& ctx, Lock& lock) {
  const client::LPLHeartbeat hb = getLastHeartbeatForBootstrap(ctx, lock);
  const MeetingParticipant::MapKey signer = claimedSigner(ctx, hb, lock);
  // A heartbeat of neither, and one of a previous leader when the host has named none, is
  // somebody else's: the joiner waits for the current leader's next one.
  const LeaderInfo& expected = signer == li_.leader.ToMapKey() ? li_ : prev_li_;
  if (expected.leader.IsEmpty() || signer != expected.leader.ToMapKey()) return;

  info_sender_.SetLeader(li_.leader);
  verifyAndApplyHeartbeat(ctx, expected, hb, MonotonicTimestampOptions::kSkip, lock);
  std::erase_if(heartbeat_queue_, [this](const client::LPLHeartbeat& queued) {
    if (queued.data().t() > state_.t) return false;
    heartbeats_.Drop(queued);
    return true;
  });
}

client::LPLHeartbeat Runner::getLastHeartbeatForBootstrap(const ContextPtr& ctx, Lock& lock) {
  // Also one refused as not the known leader's: a new leader's heartbeat can come before the news.
  if (const auto& newest = heartbeats_.newest()) return newest->hb;

  client::LPLHeartbeat stored;
  {
    const Unlocked unlocked(lock);
    const Bytes value = readMeetingValue(ctx, kHeartbeatKey);
    if (value.empty()) {
      throw HeartbeatException("heartbeat empty in meeting value store",
                               HeartbeatFailureServerReason::kHeartbeatEmpty);
    }
    ParseProtoOrThrow(value, &stored);
  }
  const std::deque<client::LPLHeartbeat> queued = std::exchange(heartbeat_queue_, {});
  for (const client::LPLHeartbeat& hb : queued) heartbeats_.Drop(hb);
  return !queued.empty() && queued.back().data().t() > stored.data().t() ? queued.back() : stored;
}

// The signature does not cover this claim. It only chooses the leader to verify against.
MeetingParticipant::MapKey Runner::claimedSigner(const ContextPtr& ctx,
                                                 const client::LPLHeartbeat& hb, Lock& lock) {
  const Unlocked unlocked(lock);
  return pkps_->GetWithPKPHash(ctx, PKPHash::CreateFromLPLHeartbeatLeader(hb), verifyMode())
      .ToMapKey();
}

}  // namespace orvane::lpl
