// What a Runner needs of its meeting. Both are called on workers with the Runner's lock held, and
// must not call back into that Runner.

#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/exceptions.h"
#include "orvane/participant.h"

namespace orvane::lpl {

class IHeartbeatListener {
 public:
  virtual ~IHeartbeatListener() = default;

  // The list can no longer be trusted. Repeated for as long as that lasts.
  virtual void OnHeartbeatFailure(const ContextPtr& ctx, const std::string& text,
                                  const std::vector<HeartbeatFailureServerReason>& reasons) = 0;

  // A kicked user has come back. That may be the local one.
  virtual void OnParticipantRejected(const ContextPtr& ctx,
                                     const MeetingParticipant& participant) = 0;

  // The list has moved on to a generation whose seed has not come. Asks the leader for it again,
  // and does not wait for the answer.
  virtual void OnSeedMissing(const ContextPtr& ctx) = 0;
};

// Asked by breakout rooms only.
class IMainMeeting {
 public:
  virtual ~IMainMeeting() = default;

  // Of the main meeting with this room's meeting id. Throws unless the local user has joined it.
  virtual std::vector<ParticipantInfoUser> GetMainMeetingKeyedParticipants() = 0;
};

}  // namespace orvane::lpl
