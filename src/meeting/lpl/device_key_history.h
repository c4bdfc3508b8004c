#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "meeting/lpl/state.h"
#include "orvane/participant.h"

namespace orvane::lpl {

// The device keys with which participants have left one meeting, to notice whoever comes back under
// the same name with another key. Thread-safe; nothing is called under its lock.
//
// It remembers as many leaves as the list keeps of those who left, and no more of their ids than
// the list keeps, and forgets the oldest first: a leader can name any number of leavers, under ids
// as long as it likes, and every follower takes them all.
class DeviceKeyHistory {
 public:
  static constexpr size_t kMaxLeaves = State::max_past_entries;
  // Of the ids and keys of the leaves kept but the newest, which is kept whatever its size.
  static constexpr size_t kMaxLeaveBytes = State::max_past_bytes;

  void trackLeftUserDeviceKey(const ParticipantInfoUser& user);

  // Whether this user's device, or another user under this meeting user id, has left with a key
  // other than the one presented now.
  bool Contradicts(const ParticipantInfoUser& user) const;

  // A mismatch is put on the list once per participant, of as many as the list keeps: one whom the
  // last kMaxLeaves disguises have pushed out of its list is disguised anew when it is next
  // checked.
  bool IsPseudonymised(const ParticipantInfoUser& user) const;
  // A copy with the same user id and key, whose meeting identity cannot be traced to the original.
  ParticipantInfoUser Pseudonymise(const ParticipantInfoUser& user);

 private:
  // One way of leaving: who, from which device, under which meeting user id, with which key.
  struct Leave {
    std::string uid;
    std::string device_id;
    MeetingUserID muid;
    std::string key;
    auto operator<=>(const Leave&) const = default;
    size_t bytes() const { return uid.size() + device_id.size() + muid.id.size() + key.size(); }
  };
  struct FirstUser {
    std::string uid;
    size_t leaves = 0;  // How many of the leaves kept have this meeting user id and key.
  };
  using Leaves = std::map<Leave, uint64_t>;  // -> when it last happened

  void forgetLocked(Leaves::iterator leave);

  mutable std::mutex mutex_;
  Leaves leaves_;
  std::map<uint64_t, Leaves::iterator> by_age_;  // Oldest first.
  uint64_t clock_ = 0;
  size_t leave_bytes_ = 0;  // Of the leaves kept.
  // (user id, device id) -> key -> how many of the leaves kept have it
  std::map<std::pair<std::string, std::string>, std::map<std::string, size_t>> left_device_keys_;
  // meeting user id -> key -> the first user id that was seen with it, while a leave with it is
  // kept
  std::map<MeetingUserID, std::map<std::string, FirstUser>> meeting_uid_device_keys_;
  using Disguised = std::set<MeetingParticipant::MapKey>;
  Disguised pseudonymised_participants_;
  std::deque<Disguised::iterator> disguised_by_age_;  // Oldest first.
};

}  // namespace orvane::lpl
