#pragma once

#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/keying/bucket_hash.h"
#include "orvane/meeting_app.h"
#include "platform/bytes.h"

namespace orvane {

class IMeetingValueSetter;
class TimedDispatch;

class IMeetingParticipantCountSource {
 public:
  virtual ~IMeetingParticipantCountSource() = default;

  // How many participants hold the meeting key.
  virtual size_t GetMeetingParticipantCount() = 0;
};

// Keeps seed messages fresh. Every participant publishes a random challenge and renews it now and
// then, and the leader echoes it inside the box. A seed that the server has held back for longer
// than two renewals is therefore refused.
//
// Thread-safe. Whatever it borrows must outlive it, and it must outlive the timer's tasks.
class MeetingKeyChallenger : public Contextified, public LabelingLogger {
 public:
  // Empty for a participant who has published none.
  using Challenges = std::unordered_map<MeetingParticipant::MapKey, Bytes, MapKeyBuckets>;

  MeetingKeyChallenger(GlobalContext* gctx, IWexaMeetingApp* app, const MeetingDesc& desc,
                       const MeetingParticipant& me,
                       IMeetingParticipantCountSource* participant_count,
                       TimedDispatch* timed_dispatch, IMeetingValueSetter* value_setter);

  // For a worker. Publishes the first challenge and starts the renewals, unless that has been done.
  void PostInitial(const ContextPtr& ctx);
  bool HasPostedInitial() const;
  // For a worker. Publishes a new challenge now, in place of one that may have been spoiled.
  void Renew(const ContextPtr& ctx) { post(ctx); }

  // Throws InternalError (kChallengeRejected) unless it is one of our last two.
  void IsChallengeAccepted(const ContextPtr& ctx, ByteView challenge) const;

  // The current challenges of the items' authors, or of one participant.
  Challenges GetMeetingChallenges(const ContextPtr& ctx,
                                  const std::vector<BulletinBoardItem>& items) const;
  Challenges GetMeetingChallenges(const ContextPtr& ctx,
                                  const MeetingParticipant& participant) const;

 private:
  Challenges read(const ContextPtr& ctx, const std::vector<MeetingParticipant::MapKey>& owners,
                  std::string_view failure_text) const;
  std::vector<Bytes> readValues(const ContextPtr& ctx, const std::vector<std::string>& keys) const;
  void post(const ContextPtr& ctx);
  bool isRenewalDue() const;
  void postWithReschedule(const ContextPtr& ctx);
  void scheduleInterval(const ContextPtr& ctx);

  IWexaMeetingApp* const app_;
  const MeetingDesc desc_;
  const MeetingParticipant me_;
  IMeetingParticipantCountSource* const participant_count_;
  TimedDispatch* const timed_dispatch_;
  IMeetingValueSetter* const value_setter_;

  mutable std::mutex mutex_;
  std::deque<Bytes> challenges_;  // Newest first.
  MonoTime last_post_;
};

}  // namespace orvane
