// The Runner's life: its construction, its passes and its shutdown.

#include "meeting/lpl/runner.h"

#include <utility>

#include "core/time_format.h"
#include "core/timed_dispatch.h"
#include "meeting/keying/secret_key_seeds.h"

namespace orvane::lpl {
namespace {

using Reason = HeartbeatFailureServerReason;

constexpr std::chrono::seconds kHeartbeatInterval{10};
constexpr std::chrono::seconds kWakeupInterval{2};
// How far the time between a leader's heartbeats may differ from the time between their arrivals.
constexpr std::chrono::seconds kMaxHeartbeatLag{15};

// The meeting is given up when both are reached without a good heartbeat.
constexpr int32_t kAbortFailures = 10;
constexpr std::chrono::seconds kAbortAfter{100};

// A follower whose list has moved on stays with the key that it holds for no longer than honest
// peers switch and stop decrypting it.
constexpr std::chrono::nanoseconds kMissingSeedGrace =
    SecretKeySeeds::kRotationDelay + EncryptKeyScheduler::kRetention;

// Set on the context of a timed pass.
constexpr char kTimeoutFlag[] = "timeout";

ParticipantInfoUser BareRecord(const UserID& uid, const MeetingParticipant& participant) {
  ParticipantInfoUser::Fields fields;
  fields.uid = uid.str();
  fields.participant = participant;
  return ParticipantInfoUser(std::move(fields));
}

}  // namespace

Runner::Runner(const ContextPtr& ctx, GlobalContext* gctx, IWexaMeetingApp* app,
               WorkerThreadPool& lpl_pool, WorkerThreadPool& identity_pool,
               TimedDispatch& timed_dispatch,
               std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto,
               ParticipantKeyPacks* pkps, IMeetingValueSetter* value_setter,
               IHeartbeatListener* listener, IMainMeeting* main_meeting,
               identity::ISelfIdentityCallback* self_callback, const MeetingParticipant& me,
               const MeetingDesc& desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LPL", StrCat(desc.printf_short(), ",", me.printf_short())),
      worker_ctx_(Context::NewWorkerThreadContext(ctx)),
      app_(app),
      pool_(lpl_pool),
      timed_dispatch_(timed_dispatch),
      pkps_(pkps),
      value_setter_(value_setter),
      listener_(listener),
      main_meeting_(main_meeting),
      self_(me),
      desc_(desc),
      hb_time_checker_(*gctx->GetClock(), kMaxHeartbeatLag),
      bootstrap_status_(gctx->GetClock(), /*refuse_main_thread_waits=*/false),
      info_sender_(ctx, gctx, app, identity_pool, timed_dispatch, desc, me, self_callback),
      me_(BareRecord(gctx->GetUID(), me)),
      deadline_(gctx->GetClock()->UTCnow() + kHeartbeatInterval),
      heartbeats_(*this),
      rotations_(gctx, app, desc, me, std::move(meeting_crypto)) {
  scheduleWakeup();
}

void Runner::InitializeMe(const ParticipantInfoUser& me, const client::ParticipantKeyPackP2& pkp) {
  const std::lock_guard lock(mu_);
  me_ = me;
  my_pkp_hash_ = ParticipantKeyPacks::MakeHash(pkp);
}

void Runner::Shutdown() {
  shutdown_ = true;
  snapshot_.Shutdown();
  std::call_once(bootstrap_settled_, [this] {
    bootstrap_status_.Reject(std::make_exception_ptr(
        InternalError(ErrorCode::kGeneric, "bootstrap won't happen since LPL has shutdown",
                      ExtCode::kBootstrapShutdown)));
  });
}

void Runner::resolveBootstrap() {
  std::call_once(bootstrap_settled_, [this] { bootstrap_status_.Resolve({}); });
}

void Runner::publishRosterRule() {
  snapshot_.SetRotationIsBroadcast(is_leader_ && state_.mk_seqno == last_broadcast_mk_seqno_);
}

void Runner::scheduleWakeup() { schedulePass(kWakeupInterval, /*timeout=*/true); }

// A change to the list is not urgent. It waits for the timed pass, which batches it with others.
void Runner::scheduleNow() {
  if (hasQueuedWork()) schedulePass(std::chrono::milliseconds::zero(), /*timeout=*/false);
}

void Runner::schedulePass(std::chrono::milliseconds delay, bool timeout) {
  timed_dispatch_.ScheduleTask(
      worker_ctx_, [this](const ContextPtr& ctx) { workerOnce(ctx); }, delay,
      {{kTimeoutFlag, timeout}}, &pool_);
}

bool Runner::hasPendingHbLocked() const {
  return !li_.leader.IsEmpty() && !is_leader_ && !heartbeat_queue_.empty();
}

bool Runner::hasQueuedWork() const {
  return pending_leader_change_ || hasPendingHbLocked() || force_broadcast_;
}

bool Runner::beginTimedPass() {
  scheduleWakeup();
  const UtcTime now = GetClock()->UTCnow();
  const bool has_news =
      force_broadcast_ || shouldCreateLink() || state_.mk_seqno != last_broadcast_mk_seqno_;
  if (now < deadline_ && !(is_leader_ && has_news)) return false;
  deadline_ = now + kHeartbeatInterval;
  return true;
}

void Runner::workerOnce(const ContextPtr& ctx) {
  Lock lock(mu_);
  if (shutdown_) return;
  const bool timed = ctx->IsTrue(kTimeoutFlag);
  if (timed) checkKeyInUse(ctx);
  if (!(timed ? beginTimedPass() : hasQueuedWork())) return;
  ctx->ResetLogTrace();

  try {
    if (pending_leader_change_) {
      setLeaderInfoLocked(ctx, lock);
      scheduleNow();  // For the heartbeats that came before their leader was known.
    } else if (!li_.leader.IsEmpty()) {
      leadOrFollow(ctx, lock);
    }
  } catch (const SetMeetingValueException& e) {
    force_broadcast_ = true;
    OV_LOG_ERROR(ctx, "failed to set meeting value: ", e.what());
    state_.add_fail(HeartbeatException(e.what(), Reason::kSetMeetingValue));
  } catch (const HeartbeatException& e) {
    state_.add_fail(e);
  } catch (const std::exception& e) {
    state_.add_fail(HeartbeatException(e.what(), Reason::kOther));
  }

  if (!shutdown_) abortIfFailing(ctx);
}

void Runner::leadOrFollow(const ContextPtr& ctx, Lock& lock) {
  checkServerMeetingLock(ctx, lock);
  checkMeetingLockRequest(ctx, lock);
  force_broadcast_ = false;

  if (is_leader_) return broadcast(ctx, lock);
  if (heartbeat_queue_.empty()) {
    throw HeartbeatException("missed heartbeat, leader: " + li_.leader.get_participant().printf(),
                             Reason::kMissedHeartbeat);
  }
  const client::LPLHeartbeat hb = std::move(heartbeat_queue_.front());
  heartbeat_queue_.pop_front();
  scheduleNow();
  verifyAndApplyHeartbeat(ctx, li_, hb, MonotonicTimestampOptions::kCheck, lock);
}

// A rotation after a leave whose seed has not reached us, because the board has dropped it or a
// leaver has spoiled our challenge, would leave us encrypting under the leaver's key for good. We
// see it in the verified list, which names the rotation, or, when the board holds back the
// heartbeats too, in a leave that no heartbeat has followed for longer than one is due. A newcomer
// whose first seed the board drops sees it in the list alike, and asks again as late.
void Runner::checkKeyInUse(const ContextPtr& ctx) {
  if (is_leader_ || li_.leader.IsEmpty()) {
    list_ahead_since_.reset();
    departure_.reset();
    refused_generation_.reset();
    stopped_encrypting_ = false;
    return;
  }
  // What media is encrypted with: a seed that waits for a heartbeat to name it clears nothing.
  const uint32_t in_use = rotations_.LatestScheduled();
  const MonoTime now = GetClock()->MonotonicTime();
  if (refused_generation_ && in_use > *refused_generation_) refused_generation_.reset();
  // Our bytes of a generation whose leader's seed we refused are not the leader's key either.
  if (in_use >= state_.mk_seqno && !refused_generation_) {
    list_ahead_since_.reset();
  } else if (!list_ahead_since_) {
    list_ahead_since_ = now;
  }
  // Once the list has named a later generation, the check above takes over.
  if (departure_ && std::max(in_use, state_.mk_seqno) > departure_->generation) departure_.reset();
  if (!list_ahead_since_ && !departure_) {
    stopped_encrypting_ = false;
    return;
  }

  std::string text;
  Reason reason = Reason::kKeyInUseBehindList;
  if (list_ahead_since_ && now - *list_ahead_since_ >= kMissingSeedGrace) {
    list_ahead_since_ = now;  // To ask again after as long.
    text = StrCat("no seed for generation ",
                  FormatGeneration(std::max(state_.mk_seqno, refused_generation_.value_or(0))),
                  " of the list, still at ", FormatGeneration(in_use), ": stopped encrypting");
  } else if (departure_ && now - departure_->since >= kMissingSeedGrace &&
             (!last_verified_heartbeat_ ||
              now - *last_verified_heartbeat_ >= kHeartbeatInterval + kMissingSeedGrace)) {
    departure_->since = now;
    reason = Reason::kMissedHeartbeat;
    text = StrCat("no heartbeat since a participant left, still at ", FormatGeneration(in_use),
                  ": stopped encrypting");
  } else {
    return;
  }
  listener_->OnSeedMissing(ctx);
  // A newcomer that has never encrypted has nothing to stop, and its host was never told that it
  // encrypts: one that waits to be admitted to a breakout room is not failing. That it holds a
  // seed changes nothing while no heartbeat has named it, as the seed is not in use yet.
  if (in_use == 0) {
    OV_LOG_INFO(ctx, "no seed for generation ", FormatGeneration(state_.mk_seqno),
                " of the list, and none in use: asking again");
    return;
  }
  if (std::exchange(stopped_encrypting_, true)) return;

  rotations_.StopEncrypting();
  OV_LOG_ERROR(ctx, text);
  listener_->OnHeartbeatFailure(ctx, text, {reason});
}

void Runner::abortIfFailing(const ContextPtr& ctx) {
  const std::chrono::nanoseconds failing_for = GetClock()->UTCnow() - state_.hb_fails_since;
  if (state_.hb_fails >= kAbortFailures && failing_for >= kAbortAfter) {
    OV_LOG_ERROR(ctx, "heartbeat failure, aborting (time: ", fmtDuration(failing_for), ")");
    listener_->OnHeartbeatFailure(ctx, state_.hb_last_fail_msg, state_.hb_fail_reasons);
  } else if (state_.leader_change_failed) {
    OV_LOG_ERROR(ctx, "leader change failure, aborting");
    listener_->OnHeartbeatFailure(ctx, state_.hb_last_fail_msg, {Reason::kLeaderChange});
  }
}

}  // namespace orvane::lpl
