#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "net/running_stat.h"

namespace orvane {

struct MeetingDesc;

// Each recording operation returns a line of text that describes what it counted.
class IMeetingInstrumenter {
 public:
  virtual ~IMeetingInstrumenter() = default;

  // `is_meeting_value`: `tag` is the key of a meeting value, and is counted with its family.
  virtual std::string BulletinBoardPost(const MeetingDesc& meeting, const std::string& tag,
                                        uint64_t size, bool is_meeting_value) = 0;
  virtual std::string MeetingValueAdded(const MeetingDesc& meeting, const std::string& key,
                                        uint64_t size) = 0;
  virtual std::string MeetingValueRemoved(const MeetingDesc& meeting, const std::string& key) = 0;
  virtual std::string LogAll(const MeetingDesc& meeting) = 0;
  // Forgets all that was counted for the meeting.
  virtual void MeetingEnded(const MeetingDesc& meeting) = 0;
};

// Approximate byte counts of bulletin-board posts and meeting values, kept until the meeting ends.
// Posts are counted by type, those that no meeting posts as one, and meeting values by the family
// of their key. Each meeting is counted under its id, UUID and type together: a breakout room
// bears the id of its main meeting. Thread-safe.
class MeetingInstrumenter : public IMeetingInstrumenter {
 public:
  std::string BulletinBoardPost(const MeetingDesc& meeting, const std::string& tag, uint64_t size,
                                bool is_meeting_value) override;
  std::string MeetingValueAdded(const MeetingDesc& meeting, const std::string& key,
                                uint64_t size) override;
  std::string MeetingValueRemoved(const MeetingDesc& meeting, const std::string& key) override;
  // The statistics stay out of the log.
  std::string LogAll(const MeetingDesc&) override { return {}; }
  void MeetingEnded(const MeetingDesc& meeting) override;

 private:
  using Identity = std::tuple<std::string, std::string, uint32_t>;  // Id, UUID and type.
  static Identity identityOf(const MeetingDesc& meeting);
  template <typename T>
  using ByMeetingAndTag = std::map<Identity, std::unordered_map<std::string, T>>;

  std::string describeStoreLocked(const std::string& operation) const;

  std::mutex mutex_;
  ByMeetingAndTag<RunningStat<uint64_t>> bulletin_board_stats_;
  ByMeetingAndTag<uint64_t> meeting_value_sizes_;
  uint64_t meeting_value_bytes_ = 0;  // Keys and values, over all meetings.
};

}  // namespace orvane
