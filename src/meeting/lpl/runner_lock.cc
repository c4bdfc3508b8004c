// The meeting lock. It is a flag of the signed list, which only the leader changes; the meeting
// server's own lock is kept in step with it.

#include <utility>

#include "core/proto_util.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "host/meeting_tasks.h"
#include "keys/device_key.h"
#include "meeting/lpl/runner.h"
#include "proto/client/meeting_message.pb.h"

namespace orvane::lpl {
namespace {

// A request is void once the tail has moved on, so one that shows no effect is signed anew.
constexpr uint64_t kPassesBeforeResend = 2;

// The tail does not travel. Each side supplies its own, which rules out a replay.
Hash32 LockRequestHash(const client::MeetingLockRequest& request, const std::string& tail) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = request.sigmat_transport();
  material.mutable_tail()->set_hash(tail);
  return woofSha256(material);
}

// The sender's own tail goes into the signed hash but not into the message. A request signed over
// one tail therefore fails to verify at a leader whose tail has moved on by even one link.
client::MeetingLockRequest createMeetingLockRequest(const DeviceKey& key, bool locked,
                                                    const std::string& tail) {
  client::MeetingLockRequest request;
  request.mutable_sigmat_transport()->set_lock(locked);
  request.set_sig(
      key.Sign(labels::kSigMeetingLockRequest, LockRequestHash(request, tail)).to_string());
  return request;
}

}  // namespace

bool Runner::allowedToLockMeeting(const ContextPtr& ctx,
                                  const MeetingParticipant& participant) const {
  const ParticipantRoles roles =
      GetParticipantRolesTask::RunSync(*GetManager(), ctx, app_, desc_, self_, participant);
  return roles.IsCohost() || roles.IsHost();
}

// A leader changes the flag at once. A follower with the right to lock sends the leader a signed
// request, and for a follower without that right the call does nothing.
void Runner::SetMeetingLock(const ContextPtr& ctx, bool locked) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  // Asked before the lock is taken, because the role lookup runs a task and waits for its result.
  const bool allowed = allowedToLockMeeting(ctx, self_);
  const Lock lock = lockAfterTakeover(ctx);
  if (is_leader_) {
    // The leader's own role is not consulted here: HandleMeetingLockRequest comes this way for a
    // co-host whose right it has already checked.
    setMeetingLockState(locked);
  } else if (allowed) {
    postMeetingLockRequest(ctx, locked);
  }
}

// Call with the lock held. Both force flags are set even if the value stays the same, and a
// request still pending gives way to this newer decision.
void Runner::setMeetingLockState(bool locked) {
  pending_lock_request_.reset();
  state_.is_locked = locked;
  force_broadcast_ = true;
  force_link_ = true;
  scheduleNow();
}

void Runner::postMeetingLockRequest(const ContextPtr& ctx, bool locked) {
  // Noted before the leader is looked at, so with no leader known the request stays pending and
  // checkMeetingLockRequest can post it later. Assigning anew also restarts the count of passes.
  pending_lock_request_ = {locked};
  if (li_.leader.IsEmpty()) return;
  const auto request = createMeetingLockRequest(ctx->GetDeviceKey(), locked, tail_);
  postToUser(ctx, kLockRequestItemType, protoSerializeToBytes(request), li_.leader);
}

void Runner::checkMeetingLockRequest(const ContextPtr& ctx, Lock& lock) {
  if (!pending_lock_request_) return;
  // No answer is sent to a request: the requester knows that it was granted once the list shows
  // the wanted value.
  if (pending_lock_request_->locked == state_.is_locked) return pending_lock_request_.reset();
  // The request outlives a change of leader, so a follower that has since become leader carries
  // out its own.
  if (is_leader_) return setMeetingLockState(pending_lock_request_->locked);

  bool allowed = false;
  {
    // Meanwhile the request can be replaced, but only a leader's can be withdrawn.
    const Unlocked unlocked(lock);
    allowed = allowedToLockMeeting(ctx, self_);
  }
  if (!allowed) {
    pending_lock_request_.reset();
  } else if (++pending_lock_request_->passes >= kPassesBeforeResend) {
    postMeetingLockRequest(ctx, pending_lock_request_->locked);
  }
}

void Runner::HandleMeetingLockRequest(const ContextPtr& ctx, const ParticipantInfoUser& author,
                                      const client::MeetingLockRequest& request) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  Lock lock = lockAfterTakeover(ctx);
  if (!is_leader_) return;
  const bool is_keyed = state_.isKeyed(author) || next_.isKeyed(author);
  // Copied under the lock, since the role lookup and the signature check below run without it.
  const std::string tail = tail_;
  lock.unlock();

  if (!is_keyed || !allowedToLockMeeting(ctx, author.get_participant())) {
    OV_THROW_INTERNAL(kGeneric, kNotCoHost, "rejecting request, author is not a co-host ",
                      author.printf());
  }
  pkps_->GetForMeetingParticipant(ctx, author.get_participant())
      .signing_key.Verify(labels::kSigMeetingLockRequest, LockRequestHash(request, tail),
                          SignatureFromField(request.sig()));
  // This takes the lock and looks at the leadership again. If it was lost meanwhile, the wish goes
  // to the new leader as this client's own request, provided that this client may lock.
  SetMeetingLock(ctx, request.sigmat_transport().lock());
}

void Runner::sendMeetingLockRejection(const ContextPtr& ctx,
                                      const ParticipantInfoUser& user) const {
  client::MeetingLockRejection rejection;
  client::MeetingLockRejectionSigMaterial material;
  *material.mutable_transport() = *rejection.mutable_sigmat_transport();
  material.set_rejected(true);
  rejection.set_sig(
      ctx->GetDeviceKey().Sign(labels::kSigMeetingLockRejection, woofSha256(material)).to_string());
  postToUser(ctx, kLockRejectionItemType, protoSerializeToBytes(rejection), user);
}

void Runner::postToUser(const ContextPtr& ctx, const std::string& type, Bytes payload,
                        const ParticipantInfoUser& recipient) const {
  const BulletinBoardItem item(me_.get_participant(), type, std::move(payload));
  GetManager()->PushNewTask<PostToUserTask>(ctx, app_, desc_, self_, item,
                                            recipient.get_participant());
}

void Runner::OnServerMeetingLockChanged(const ContextPtr& ctx, bool locked) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  Lock lock(mu_);
  server_meeting_locked_ = locked;
  // Only a lock is taken over from the server. An unlock there leaves the list locked, and
  // checkServerMeetingLock then reports the list's value back.
  if (!locked || state_.is_locked) return;
  // SetMeetingLock takes the same mutex itself.
  lock.unlock();
  SetMeetingLock(ctx, true);
}

// One who has the right to must bring the server in line: the leader if it can, else all who can.
void Runner::checkServerMeetingLock(const ContextPtr& ctx, Lock& lock) {
  if (server_meeting_locked_ == state_.is_locked) return;
  {
    const Unlocked unlocked(lock);
    if (!allowedToLockMeeting(ctx, self_)) return;
    if (!is_leader_ && allowedToLockMeeting(ctx, li_.leader.get_participant())) return;
  }
  // Either flag may have changed while the lock was released for the role lookups.
  if (server_meeting_locked_ == state_.is_locked) return;
  GetManager()->PushNewTask<OnMeetingLockChangedTask>(ctx, app_, desc_, self_, state_.is_locked);
}

}  // namespace orvane::lpl
