#pragma once

#include <memory>
#include <string>

#include "orvane/participant.h"

namespace orvane {

class Meeting;

// How a breakout room finds its main meeting. Called on workers.
class IMeetingFinder {
 public:
  virtual ~IMeetingFinder() = default;

  // The newest such meeting that is joined, or else the oldest. Throws ClientException
  // (kMeetingNotFound) if there is none.
  virtual std::shared_ptr<Meeting> GetMeeting(const UserID& uid, const std::string& meeting_id,
                                              MeetingType type) = 0;
};

}  // namespace orvane
