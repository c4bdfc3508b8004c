// Keeping people out. A rejection makes the host end the call, so it counts only with the leader's
// signature.

#include "core/proto_util.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "host/meeting_tasks.h"
#include "keys/device_key.h"
#include "meeting/joined_meeting.h"
#include "net/telemetry.h"
#include "proto/client/meeting_message.pb.h"

namespace orvane {
namespace {

// Passes lock changes to the list runner in pushed tasks, and sends, checks and reports
// rejections. Sender and receiver both hash through SignedHash, which takes the transport part
// from the message but sets the rejected flag itself, so the signature is always checked against a
// rejection. The label given to Sign and Verify tells the two kinds of rejection apart. An
// incoming rejection must pass verifyRejection, which throws otherwise, before OnOrvaneError is
// called.
template <typename SigMaterial, typename Rejection>
Hash32 SignedHash(const Rejection& rejection) {
  SigMaterial material;
  *material.mutable_transport() = rejection.sigmat_transport();
  material.set_rejected(true);
  return woofSha256(material);
}

}  // namespace

void JoinedMeeting::SetMeetingLock(const ContextPtr& main_ctx, bool lock) {
  push(main_ctx, [this, lock](const ContextPtr& ctx) {
    try {
      lpl_runner_->SetMeetingLock(ctx, lock);
      // Reached only if the runner took the change, so a failed lock or unlock is not counted in
      // telemetry. The failure is reported as unexpected, whereas SyncMeetingLockServerState only
      // logs its own.
      GetTelemetry()->QueueLockMeeting(ctx, me_.muid, meeting_desc_.meeting_uuid, lock);
    } catch (const std::exception& error) {
      OV_LOG_AS(*this, "SetMeetingLock", ctx, kError,
                "unable to process SetMeetingLock: ", error.what());
      reportUnexpected(ctx, orvaned::v1::UE_LTM, {});
    }
  });
}

void JoinedMeeting::SyncMeetingLockServerState(const ContextPtr& main_ctx, bool locked) {
  push(main_ctx, [this, locked](const ContextPtr& ctx) {
    try {
      lpl_runner_->OnServerMeetingLockChanged(ctx, locked);
    } catch (const std::exception& error) {
      OV_LOG_AS(*this, "SyncMeetingLockServerState", ctx, kError,
                "unable to process SyncMeetingLockServerState: ", error.what());
    }
  });
}

void JoinedMeeting::sendMeetingRejection(const ContextPtr& ctx,
                                         const MeetingParticipant& participant) {
  client::MeetingRejectionRequest request;
  request.mutable_sigmat_transport();
  const Hash32 hash = SignedHash<client::MeetingRejectionSigMaterial>(request);
  // The signature is filled in after hashing, and SignedHash does not read it, so the receiver
  // gets the same hash from the signed message.
  request.set_sig(ctx->GetDeviceKey().Sign(labels::kSigMeetingRejection, hash).to_string());

  OV_LOG_ERROR(ctx, "sending meeting rejection to: ", participant.printf());
  const BulletinBoardItem item(getMe(), kRejectionItemType, protoSerializeToBytes(request));
  GetManager()->PushNewTask<PostToUserTask>(ctx, app_, meeting_desc_, me_, item, participant);
  GetTelemetry()->QueueRejectParticipant(ctx, me_.muid, participant.muid,
                                         meeting_desc_.meeting_uuid);
}

void JoinedMeeting::onBBMeetingLockRejection(const ContextPtr& ctx,
                                             const MeetingParticipant& author,
                                             const client::MeetingLockRejection& rejection) {
  // A signature that the leader made under kSigMeetingRejection fails here, as the label differs,
  // and the throw keeps the error below from being raised.
  verifyRejection(ctx, author, labels::kSigMeetingLockRejection,
                  SignedHash<client::MeetingLockRejectionSigMaterial>(rejection), rejection.sig());
  OnOrvaneError(ctx, ErrorDesc(ErrorCode::kGeneric, "Meeting is locked by host, unable to join."));
}

void JoinedMeeting::onBBMeetingRejection(const ContextPtr& ctx, const MeetingParticipant& author,
                                         const client::MeetingRejectionRequest& request) {
  verifyRejection(ctx, author, labels::kSigMeetingRejection,
                  SignedHash<client::MeetingRejectionSigMaterial>(request), request.sig());
  OV_LOG_ERROR(ctx, "rejected by leader: ", author.printf());
  OnOrvaneError(ctx, ErrorDesc(ErrorCode::kGeneric, "Unable to join, rejected by host."));
}

// Both checks are needed, as the author is only what the board claims. If Bob signs a rejection
// and it is posted under the name of Alice, who leads, it passes the first check but fails against
// Alice's key. Before a leader is known, every author fails the first check.
void JoinedMeeting::verifyRejection(const ContextPtr& ctx, const MeetingParticipant& author,
                                    std::string_view label, const Hash32& hash,
                                    ByteView signature) {
  if (!checkThemLeader(author)) {
    OV_THROW_INTERNAL(kGeneric, kRejectionNotFromLeader, "rejection message not from leader");
  }
  pkps_.GetForMeetingParticipant(ctx, author)
      .signing_key.Verify(label, hash, SignatureFromField(signature));
}

void JoinedMeeting::OnParticipantRejected(const ContextPtr& ctx,
                                          const MeetingParticipant& participant) {
  if (participant == me_) {
    OV_LOG_ERROR(ctx, "we are rejecting ourselves, generating a permanent error");
    OnOrvaneError(ctx,
                  ErrorDesc(ErrorCode::kGeneric,
                            "we have been previously kicked from this meeting, unable to rejoin"));
    // Our own rejection ends here, so OnParticipantRejectedTask is queued only for other
    // participants.
    return;
  }
  OnOrvaneError(ctx, ErrorDesc(ErrorCode::kMeetingLockRejection,
                               "participant rejected from joining meeting"));
  GetManager()->PushOrRunNewTask<OnParticipantRejectedTask>(ctx, app_, meeting_desc_, me_,
                                                            participant);
}

}  // namespace orvane
