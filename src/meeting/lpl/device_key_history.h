#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "orvane/participant.h"

namespace orvane::lpl {

// The device keys with which participants have left one meeting, to notice whoever comes back under
// the same name with another key. Thread-safe; nothing is called under its lock.
class DeviceKeyHistory {
 public:
  void trackLeftUserDeviceKey(const ParticipantInfoUser& user);

  // Whether this user's device, or another user under this meeting user id, has left with a key
  // other than the one presented now.
  bool Contradicts(const ParticipantInfoUser& user) const;

  // A mismatch is put on the list once per participant.
  bool IsPseudonymised(const ParticipantInfoUser& user) const;
  // A copy with the same user id and key, whose meeting identity cannot be traced to the original.
  ParticipantInfoUser Pseudonymise(const ParticipantInfoUser& user);

 private:
  mutable std::mutex mutex_;
  // (user id, device id) -> keys
  std::map<std::pair<std::string, std::string>, std::set<std::string>> left_device_keys_;
  // meeting user id -> key -> the first user id that was seen with it
  std::map<MeetingUserID, std::map<std::string, std::string>> meeting_uid_device_keys_;
  std::set<MeetingParticipant::MapKey> pseudonymised_participants_;
};

}  // namespace orvane::lpl
