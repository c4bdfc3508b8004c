// What arrives from the other participants. None of it is trusted, and a failure with one item
// never keeps the next from being handled.

#include "core/proto_util.h"
#include "meeting/joined_meeting.h"
#include "meeting/lpl/link.h"
#include "proto/client/key_pack.pb.h"
#include "proto/client/lpl.pb.h"
#include "proto/client/meeting_message.pb.h"
#include "proto/orvaned/v1/events.pb.h"

namespace orvane {
namespace {

// Key packs are stored under their hashes, which nothing marks as such.
bool probablyPKPMeetingValue(const std::string& key) {
  // Only a first guess: whatever is neither the generation value nor a link passes, and
  // dispatchValue leaves it to parsing to weed out the rest. Heartbeats are not excluded here
  // because dispatchValue has already returned for them.
  return key != kMeetingKeyGenerationKey && !key.starts_with(lpl::kLinkKeyPrefix);
}

}  // namespace

void JoinedMeeting::OnBulletinBoardPost(const ContextPtr& ctx, const BulletinBoardItem& posted) {
  std::optional<MeetingParticipant> author = takeIn(ctx, posted.from, posted.type.c_str());
  if (!author) return;
  // The queued task outlives the caller's reference, so it owns a copy. The copy carries the
  // author as takeIn returned it, so that comparisons and map keys further on see the form kept
  // here.
  BulletinBoardItem item = posted;
  item.from = *std::move(author);
  push(ctx, [this, item = std::move(item)](const ContextPtr& worker_ctx) {
    if (item.type == kMeetingSeedItemType) {
      dispatchMeetingSeed(worker_ctx, item);
    } else {
      dispatchRequest(worker_ctx, item);
    }
  });
}

void JoinedMeeting::dispatchMeetingSeed(const ContextPtr& ctx, const BulletinBoardItem& item) {
  try {
    // A box that the named leader did not make fails to open and throws, which skips the call to
    // the runner. A copy of a box already opened returns normally.
    onBBMeetingSeed(ctx, item.data);
    tellRunnerTheLeader(ctx);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "Exception (", error.what(),
                 ") from processing meeting seed. Staging this meeting seed under the assumption "
                 "that a SetLeader call hasn't arrived.");
    // No leader may have been named yet, and then the report carries the id of an empty
    // participant.
    reportUnexpected(ctx, orvaned::v1::UE_REJECTMK,
                     getLeaderMaybe().value_or(MeetingParticipant()).muid);
    // Staged whatever the failure was, under the author that the board gives: a box that does not
    // open for the present leader may open for the next one named.
    staged_meeting_seeds_.Add(item.from, item.data);
  }
}

void JoinedMeeting::dispatchRequest(const ContextPtr& ctx, const BulletinBoardItem& item) {
  const MeetingParticipant& author = item.from;
  try {
    if (item.type == kPKPItemType) {
      // False for our own mapping even when we lead, while the leader check further down is true
      // for it, so our own key pack reaches the runner but never the admission path. A mapping
      // from somebody already keyed counts as asking for the seed again and schedules a rekey.
      if (checkMeLeader(author)) {
        onBBParticipantKeyPackMapping(
            ctx, author, ParseProtoOrThrow<client::ParticipantKeyPackMapping>(item.data));
      }
      // A leader may be named before its key pack can be had.
      if (IsLeader(author)) tellRunnerTheLeader(ctx);
    } else if (item.type == kISTItemType) {
      lpl_runner_->OnIdentitySharingToken(ctx, author);
    } else if (item.type == lpl::kLockRequestItemType && checkMeLeader(author)) {
      // A follower drops lock requests silently: with checkMeLeader false, the type matches none
      // of the later branches.
      const auto request = ParseProtoOrThrow<client::MeetingLockRequest>(item.data);
      lpl_runner_->HandleMeetingLockRequest(ctx, toParticipantInfoUser(ctx, author), request);
    } else if (item.type == lpl::kLockRejectionItemType) {
      onBBMeetingLockRejection(ctx, author,
                               ParseProtoOrThrow<client::MeetingLockRejection>(item.data));
    } else if (item.type == kRejectionItemType) {
      onBBMeetingRejection(ctx, author,
                           ParseProtoOrThrow<client::MeetingRejectionRequest>(item.data));
    }
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "Ignoring ", author.printf_short(), " for ", item.type,
                 " because of failure to process their request: ", error.what());
    reportUnexpected(ctx, orvaned::v1::UE_BBMSG_MISC, author.muid);
  }
}

void JoinedMeeting::OnBulletinBoardItemsReady(const ContextPtr& ctx, const std::string& type) {
  if (type == kPKPItemType) left_list_syncer_->OnBulletinBoardPKPsReady(ctx);
  if (type == kISTItemType) lpl_runner_->OnIdentitySharingTokensReady(ctx);
}

void JoinedMeeting::OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key,
                                          const Bytes& value) {
  // Not queued: the meeting worker itself may be waiting for this echo.
  value_setter_.OnMeetingValueChanged(ctx, key, value);
  // Key and value are captured by copy, as the task runs after this call has returned.
  push(ctx,
       [this, key, value](const ContextPtr& worker_ctx) { dispatchValue(worker_ctx, key, value); });
}

void JoinedMeeting::dispatchValue(const ContextPtr& ctx, const std::string& key,
                                  const Bytes& value) {
  if (key == lpl::kHeartbeatKey) {
    lpl_runner_->OnLPLHeartbeat(ctx, ParseProtoOrThrow<client::LPLHeartbeat>(value));
    return;
  }
  // Followers skip this, since they look up the leader's key pack when a seed arrives. The leader
  // stores packs as they come, ready for the mappings that refer to them by hash.
  if (!isLeader() || !probablyPKPMeetingValue(key)) return;
  try {
    pkps_.IncomingPKPData(ctx, ParseProtoOrThrow<client::ParticipantKeyPackP2>(value),
                          PKPVerifyMode::kFull);
  } catch (const std::exception& error) {
    // Logged without telemetry, because the key test lets through values that were never key
    // packs.
    OV_LOG_ERROR(ctx, "ignoring: bad PKP or not a PKP. key=", key, "; error: ", error.what());
  }
}

}  // namespace orvane
