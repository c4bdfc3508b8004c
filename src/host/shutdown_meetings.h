#pragma once

#include <mutex>
#include <set>
#include <tuple>

#include "orvane/participant.h"

namespace orvane {

// One local participant's presence in one meeting.
struct ShutdownMeetingMapKey {
  MeetingDesc desc;
  MeetingParticipant participant;

  bool operator==(const ShutdownMeetingMapKey&) const = default;

  // Breakout rooms can share their meeting's UUID, so the id has to count as well.
  bool operator<(const ShutdownMeetingMapKey& other) const {
    return std::tie(desc.meeting_uuid, desc.meeting_id, participant) <
           std::tie(other.desc.meeting_uuid, other.desc.meeting_id, other.participant);
  }
};

// The meetings that have been left, whose hosts must not be called any more. Thread-safe.
class ShutdownMeetings {
 public:
  void ShutdownMeeting(const MeetingDesc& desc, const MeetingParticipant& participant) {
    const std::lock_guard lock(mutex_);
    left_.insert({desc, participant});
  }

  void JoinMeeting(const MeetingDesc& desc, const MeetingParticipant& participant) {
    const std::lock_guard lock(mutex_);
    left_.erase({desc, participant});
  }

  bool IsMeetingShutdown(const MeetingDesc& desc, const MeetingParticipant& participant) const {
    const std::lock_guard lock(mutex_);
    return !left_.empty() && left_.contains({desc, participant});
  }

 private:
  mutable std::mutex mutex_;
  std::set<ShutdownMeetingMapKey> left_;
};

}  // namespace orvane
