#include "net/meeting_instrumenter.h"

#include "orvane/meeting_app.h"
#include "orvane/participant.h"

namespace orvane {
namespace {

// Most keys are unique to one link or one participant, so they are counted by family.
std::string MeetingValueFamily(const std::string& key) {
  if (key.starts_with("lpl_")) return "lpl_";
  if (key == "hb" || key == "mkg") return key;
  return "pkp_";
}

// The board names the type of each post, and would have each distinct one take an entry: the
// types that meetings post are told apart, and all others counted together.
std::string BoardPostType(const std::string& type) {
  // Key packs, identity sharing tokens, seeds, rejections, lock requests and lock rejections.
  for (const char* known : {kPKPItemType, kISTItemType, "mk", "mr", "ml", "mlr"}) {
    if (type == known) return type;
  }
  return "other";
}

}  // namespace

MeetingInstrumenter::Identity MeetingInstrumenter::identityOf(const MeetingDesc& meeting) {
  return {meeting.meeting_id, meeting.meeting_uuid, static_cast<uint32_t>(meeting.type)};
}

std::string MeetingInstrumenter::BulletinBoardPost(const MeetingDesc& meeting,
                                                   const std::string& tag, uint64_t size,
                                                   bool is_meeting_value) {
  const std::string counted_as = is_meeting_value ? MeetingValueFamily(tag) : BoardPostType(tag);
  std::lock_guard lock(mutex_);
  auto& stat = bulletin_board_stats_[identityOf(meeting)][counted_as];
  stat.Add(size);
  return "BulletinBoardPost::tag: " + counted_as + ", size: " + std::to_string(size) +
         ", total: " + std::to_string(stat.total);
}

std::string MeetingInstrumenter::MeetingValueAdded(const MeetingDesc& meeting,
                                                   const std::string& key, uint64_t size) {
  std::lock_guard lock(mutex_);
  auto [stored, is_new] = meeting_value_sizes_[identityOf(meeting)].try_emplace(key, 0);
  if (is_new) meeting_value_bytes_ += key.size();
  meeting_value_bytes_ = meeting_value_bytes_ - stored->second + size;
  stored->second = size;
  return describeStoreLocked("MeetingValueAdded");
}

std::string MeetingInstrumenter::MeetingValueRemoved(const MeetingDesc& meeting,
                                                     const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const auto values = meeting_value_sizes_.find(identityOf(meeting));
      values != meeting_value_sizes_.end()) {
    if (auto removed = values->second.extract(key)) {
      meeting_value_bytes_ -= key.size() + removed.mapped();
    }
  }
  return describeStoreLocked("MeetingValueRemoved");
}

void MeetingInstrumenter::MeetingEnded(const MeetingDesc& meeting) {
  std::lock_guard lock(mutex_);
  bulletin_board_stats_.erase(identityOf(meeting));
  if (auto values = meeting_value_sizes_.extract(identityOf(meeting))) {
    for (const auto& [key, size] : values.mapped()) meeting_value_bytes_ -= key.size() + size;
  }
}

std::string MeetingInstrumenter::describeStoreLocked(const std::string& operation) const {
  return operation + "::" + std::to_string(meeting_value_bytes_) +
         " bytes in meeting value store (approx)";
}

}  // namespace orvane
