/*
 * Keeps two states of the list: the one that the host has been told of, and at most one pending
 * that replaces it. A timer tick merges the known identity verdicts into the pending state,
 * compares it with the reported one, queues the difference for the host and brings the reported
 * state up to date. Newly keyed participants then go to the identities manager, whose verdicts
 * come back through SendUserIdentity and cause a later report. One mutex guards the states, the
 * verdicts and the leader, and it is released before the identities manager is called.
 */
#include "meeting/lpl/participant_info_sender.h"

#include <gsl/narrow>
#include <utility>
#include <vector>

#include "core/timed_dispatch.h"
#include "host/meeting_tasks.h"

namespace orvane::lpl {
namespace {

constexpr std::chrono::milliseconds kReportInterval{1000};

// `new_keyed` holds those of `info.keyed` who were not keyed before. The others in `info.keyed`
// were, and only their details have changed.
struct ParticipantInfoDiff {
  ParticipantInfo info;
  bool totals_changed = false;
  std::vector<ParticipantInfoUser> new_keyed;

  bool IsWorthReporting() const {
    return totals_changed || !info.keyed.empty() || !info.left.empty() || !info.kicked.empty();
  }
};

ParticipantInfo ToParticipantInfo(const State& state, const ParticipantInfoUser& leader) {
  return {.keyed = state.keyed.ToVector(),
          .left = state.left.ToVector(),
          .kicked = state.kicked.ToVector(),
          .leader = leader,
          .total_left = state.total_left,
          .total_kicked = state.total_kicked,
          .is_locked = state.is_locked,
          .pqc_protected = state.isPQCProtected()};
}

// Finds additions and changes but not removals: a user who is only in `older` leaves no trace in
// the result. getDiff looks for those itself.
template <typename Set>
Set NewOrChanged(const Set& older, const Set& newer) {
  Set changes;
  for (const ParticipantInfoUser& user : newer) {
    const ParticipantInfoUser* before = older.find(Set::KeyOf(user));
    if (!before || !before->SameComplete(user)) changes.UpsertAtEnd(user);
  }
  return changes;
}

// Suppose A and B were keyed, and now A and C are, with B in no set of the newer state. C is then
// reported as keyed and also as new, B is reported as left, and `keyed_count` is 2. The totals are
// still those of the newer state, so B's departure does not raise `total_left` by itself.
ParticipantInfoDiff getDiff(const State& older, const State& newer,
                            const ParticipantInfoUser& leader) {
  State changes;
  changes.keyed = NewOrChanged(older.keyed, newer.keyed);
  changes.left = NewOrChanged(older.left, newer.left);
  changes.kicked = NewOrChanged(older.kicked, newer.kicked);
  changes.total_left = newer.total_left;
  changes.total_kicked = newer.total_kicked;
  changes.is_locked = newer.is_locked;
  // Nobody drops out of the list unnoticed.
  for (const ParticipantInfoUser& user : older.keyed) {
    if (!newer.isKeyed(user) && !newer.isLeft(user) && !newer.isKicked(user)) {
      changes.left.UpsertAtEnd(user);
    }
  }

  ParticipantInfoDiff diff;
  diff.info = ToParticipantInfo(changes, leader);
  diff.info.keyed_count = gsl::narrow<uint32_t>(newer.keyed.size());
  diff.totals_changed = older.total_left != newer.total_left ||
                        older.total_kicked != newer.total_kicked ||
                        older.is_locked != newer.is_locked;
  for (const ParticipantInfoUser& user : changes.keyed) {
    if (!older.isKeyed(user)) diff.new_keyed.push_back(user);
  }
  return diff;
}

// Replays a report on the state that it was computed from, so that the next comparison starts from
// what the host has been told. The totals are assigned last, and so hold whatever the calls before
// them do to the counts.
void Apply(const ParticipantInfo& changes, State& state) {
  for (const ParticipantInfoUser& user : changes.keyed) state.addKeyedParticipant(user);
  for (const ParticipantInfoUser& user : changes.left) state.removeParticipant(user);
  for (const ParticipantInfoUser& user : changes.kicked) state.kickParticipant(user);
  // The list's own totals: they also count those whose entries we never saw.
  state.total_left = changes.total_left;
  state.total_kicked = changes.total_kicked;
  state.is_locked = changes.is_locked;
}

// Only the outcome of the verification is copied. Whatever else the target identity holds stays as
// the new state brought it.
void CopyVerdict(const ParticipantInfoUserIdentity& from, ParticipantInfoUserIdentity& to) {
  to.set_verification_status(from.get_verification_status());
  to.set_email(from.get_email());
  to.set_identity_attestation_data(from.get_identity_attestation_data());
  to.set_adn(from.get_adn());
  to.set_has_idp_attestation(from.get_has_idp_attestation());
}

}  // namespace

OnParticipantInfoChangedSender::OnParticipantInfoChangedSender(
    const ContextPtr& ctx, GlobalContext* gctx, IWexaMeetingApp* app,
    WorkerThreadPool& identity_pool, TimedDispatch& timed_dispatch, const MeetingDesc& desc,
    const MeetingParticipant& me, identity::ISelfIdentityCallback* self_callback)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "LPL-OPICSender",
                     StrCat(desc.printf_short(), ",", me.printf_short(), ")")),
      app_(app),
      timed_dispatch_(timed_dispatch),
      desc_(desc),
      me_(me),
      identities_(gctx, app, identity_pool, *this, self_callback, desc, me) {
  scheduleNext(ctx);
}

// An unreported state can be overwritten because differences are taken against the reported state,
// not against the previous call's. The next report thus covers all the steps in between at once.
void OnParticipantInfoChangedSender::Send(State state, const ParticipantInfoUser& leader) {
  const std::lock_guard lock(mutex_);
  pending_ = std::move(state);
  leader_ = leader;
}

// Makes no state pending, so the new leader reaches the host with the next report that something
// else causes.
void OnParticipantInfoChangedSender::SetLeader(const ParticipantInfoUser& leader) {
  const std::lock_guard lock(mutex_);
  leader_ = leader;
}

ParticipantInfo OnParticipantInfoChangedSender::GetParticipantInfoAndClearPending(
    const ContextPtr& ctx) {
  // tick queues its reports under the same lock. None can slip in between clearing the queue and
  // copying the reported state, which would give the host the same change twice.
  const std::lock_guard lock(mutex_);
  GetManager()->ClearOPICs(ctx, desc_, me_);
  return ToParticipantInfo(reported_, leader_);
}

bool OnParticipantInfoChangedSender::GetCurrentIsPQCProtected() const {
  const std::lock_guard lock(mutex_);
  return newestLocked().isPQCProtected();
}

void OnParticipantInfoChangedSender::OnIdentitySharingToken(const ContextPtr& ctx,
                                                            const MeetingParticipant& participant) {
  ParticipantInfo info;
  {
    const std::lock_guard lock(mutex_);
    const ParticipantInfoUser* user = newestLocked().keyed.find(participant.ToMapKey());
    if (!user) return;
    // The user is copied while the lock is held, since the pointer leads into a state that another
    // thread may replace once it is released.
    info.keyed = {*user};
    info.keyed_count = gsl::narrow<uint32_t>(reported_.keyed.size());
  }
  identities_.ProcessParticipantInfo(ctx, info);
}

void OnParticipantInfoChangedSender::OnIdentitySharingTokensReady(const ContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  const ParticipantInfo info = ToParticipantInfo(newestLocked(), leader_);
  // The manager answers through SendUserIdentity, which takes this mutex. Holding it during the
  // call could deadlock, as std::mutex is not recursive.
  lock.unlock();
  identities_.ProcessParticipantInfo(ctx, info);
}

void OnParticipantInfoChangedSender::SendUserIdentity(const ContextPtr& ctx,
                                                      const MeetingParticipant& participant,
                                                      const ParticipantInfoUserIdentity& identity,
                                                      const std::string& failure) {
  if (!failure.empty()) OV_LOG_ERROR(ctx, "failing identity, reason: ", failure);
  const std::lock_guard lock(mutex_);
  if (!newestLocked().keyed.contains(participant.ToMapKey())) return;
  // A later verdict for the same participant replaces the earlier one. A failed verification is
  // queued like any other, after being logged.
  identity_queue_[participant.ToMapKey()] = identity;
  // With no change waiting, tick would return early and the verdict would stay in the queue. A
  // copy of the reported state gives it something to be merged into.
  if (!pending_) pending_ = reported_;
}

void OnParticipantInfoChangedSender::scheduleNext(const ContextPtr& ctx) {
  timed_dispatch_.ScheduleTask(
      Context::NewWorkerThreadContext(ctx), [this](const ContextPtr& run) { workerOnce(run); },
      kReportInterval);
}

void OnParticipantInfoChangedSender::workerOnce(const ContextPtr& ctx) {
  // Scheduled before the work, so that neither an exception nor a slow round holds up the next
  // tick.
  scheduleNext(ctx);
  try {
    if (const std::optional<ParticipantInfo> info = tick(ctx)) {
      identities_.ProcessParticipantInfo(ctx, *info);
    }
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "unexpected error: ", e.what());
  }
}

std::optional<ParticipantInfo> OnParticipantInfoChangedSender::tick(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  mergeIdentitiesToQueueLocked();
  // Must come before Apply, which overwrites the reported state that this compares with.
  checkPQCProtectedLocked(ctx);

  ParticipantInfoDiff diff = getDiff(reported_, *pending_, leader_);
  // The pending state is used up even if it brings no news. The reported state then stays as it
  // was.
  pending_.reset();
  if (!diff.IsWorthReporting()) return std::nullopt;
  Apply(diff.info, reported_);
  GetManager()->PushNewTask<OnParticipantInfoChangedTask>(ctx, app_, desc_, me_, diff.info);

  // Only new participants go on to be verified. A verdict on A puts A into `info.keyed` as
  // changed, but not into `new_keyed`, so it does not set off another verification of A.
  diff.info.keyed = std::move(diff.new_keyed);
  return std::move(diff.info);
}

void OnParticipantInfoChangedSender::mergeIdentitiesToQueueLocked() {
  // Drops the verdicts of those no longer keyed, which also guarantees that the lookup below finds
  // every key. The rest stay queued after the merge, because the next state from the Runner needs
  // them again.
  std::erase_if(identity_queue_,
                [this](const auto& entry) { return !pending_->keyed.contains(entry.first); });
  for (const auto& [key, identity] : identity_queue_) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called with a change pending
    CopyVerdict(identity, pending_->keyed.find(key)->mutable_identity());
  }
}

void OnParticipantInfoChangedSender::checkPQCProtectedLocked(const ContextPtr& ctx) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): called with a change pending
  const bool is_protected = pending_->isPQCProtected();
  // The second condition lets the host hear the initial value. If the first list is unprotected
  // and the empty reported state says the same, nothing has changed, yet the task is still queued.
  if (is_protected != reported_.isPQCProtected() || reported_.keyed.empty()) {
    GetManager()->PushNewTask<OnPQCProtectedChangedTask>(ctx, app_, desc_, me_, is_protected);
  }
}

}  // namespace orvane::lpl
