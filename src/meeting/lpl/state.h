#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/exceptions.h"
#include "meeting/keying/bucket_hash.h"
#include "meeting/lpl/participant_set.h"
#include "orvane/ids.h"

namespace orvane::lpl {

using UserIDsByParticipant = std::unordered_map<MeetingParticipant::MapKey, UserID, MapKeyBuckets>;

// The leader participant list, or a batch of changes to it. A plain value.
//
// An operation that is given `uids` records the participant's user id there.
struct State {
  // The capacity of `left` and of `kicked`; the oldest entries make room.
  static constexpr size_t max_past_entries = 500;
  // And of the ids, names and device keys in each but the newest (ParticipantSet::IdBytes), which
  // a leader writes as long as it likes: an honest list's 500 take a few hundred KiB at most. The
  // newest entry is kept whatever its size, and entries too long for intake make room first.
  static constexpr size_t max_past_bytes = 1 << 20;
  static_assert(max_past_entries * kMaxEntryBytes <= max_past_bytes,
                "the count must bind before the bytes for entries that passed intake");

  uint32_t t = 0;         // Counts heartbeats.
  uint32_t v = 0;         // Counts the broadcasts that wrote links.
  uint32_t mk_seqno = 0;  // The newest generation that the leader has rotated to.

  SetByParticipant keyed;  // Those who hold the meeting key, in the order of admission.
  SetByParticipant left;   // Oldest first.
  SetByUser kicked;        // Newest first. A kick bars the user, from any device.

  // What has gone wrong since the last good heartbeat.
  int32_t hb_fails = 0;
  std::string hb_fail_msg;
  std::string hb_last_fail_msg;
  std::vector<HeartbeatFailureServerReason> hb_fail_reasons;
  UtcTime hb_fails_since;
  bool leader_change_failed = false;

  // These go on counting when entries are evicted.
  uint32_t total_left = 0;
  uint32_t total_kicked = 0;

  bool is_locked = false;

  bool isKeyed(const ParticipantInfoUser& user) const { return keyed.contains(user.ToMapKey()); }
  bool isLeft(const ParticipantInfoUser& user) const { return left.contains(user.ToMapKey()); }
  bool isKicked(const ParticipantInfoUser& user) const { return kicked.contains(user.get_uid()); }

  // Keyed, or on a device that is keyed or has left under another unique id: no stranger to a
  // locked meeting.
  bool existingParticipant(const ParticipantInfoUser& user) const;

  // Refusing a kicked user is up to the caller.
  void addKeyedParticipant(const ParticipantInfoUser& user, UserIDsByParticipant* uids = nullptr);
  // Moves the participant to `left`, keyed or not, and a room system's split views with it.
  void removeParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids = nullptr);
  void removeParticipant(const ParticipantInfoUser& user, ParticipantLeftReason reason,
                         UserIDsByParticipant* uids = nullptr);
  void kickParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids = nullptr);
  // Makes the participant the newest of `left`, and leaves the other sets alone.
  void addLeftListParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids = nullptr);

  // True also when nobody is keyed.
  bool isPQCProtected() const;
  size_t participant_size() const { return keyed.size() + left.size() + kicked.size(); }

  void add_fail(const HeartbeatException& failure);
  void reset_fails(UtcTime now);

  std::string printf() const;

 private:
  void removeLinkedSplitViewUsers(const ParticipantInfoUser& user, UserIDsByParticipant* uids);
};

// "0x0000002a"
std::string FormatGeneration(uint32_t generation);

// One line per field and per participant, each behind `prefix`. `state` may be null.
std::string StateToString(const std::string& prefix, const State* state);

}  // namespace orvane::lpl
