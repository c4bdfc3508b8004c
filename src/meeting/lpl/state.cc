#include "meeting/lpl/state.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "core/hex.h"

namespace orvane::lpl {
namespace {

bool SameDeviceKey(const ParticipantInfoUser& a, const ParticipantInfoUser& b) {
  return a.get_device_public_key_hex() == b.get_device_public_key_hex();
}

void RecordUserID(const ParticipantInfoUser& user, UserIDsByParticipant* uids) {
  if (uids) uids->insert_or_assign(user.ToMapKey(), UserID(user.get_uid()));
}

template <typename Set>
std::string ListEntries(const std::string& prefix, const Set& set,
                        size_t limit = std::numeric_limits<size_t>::max()) {
  std::string text;
  size_t written = 0;
  for (const ParticipantInfoUser& user : set) {
    if (written == limit) {
      return StrCat(text, prefix, "        ... omitting ", set.size() - limit,
                    " remaining users\n");
    }
    text += StrCat(prefix, "    ", user.printf_short(), "\n");
    ++written;
  }
  return text;
}

}  // namespace

bool State::existingParticipant(const ParticipantInfoUser& user) const {
  const auto is_other_visit = [&user](const ParticipantInfoUser& entry) {
    return entry.get_participant().unique_uid != user.get_participant().unique_uid &&
           SameDeviceKey(entry, user);
  };
  return isKeyed(user) || std::ranges::any_of(keyed, is_other_visit) ||
         std::ranges::any_of(left, is_other_visit);
}

void State::addKeyedParticipant(const ParticipantInfoUser& user, UserIDsByParticipant* uids) {
  keyed.UpsertAtEnd(user);
  RecordUserID(user, uids);
  left.erase(user.ToMapKey());
}

void State::removeParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids) {
  if (isKeyed(user)) {
    removeLinkedSplitViewUsers(user, uids);
    keyed.erase(user.ToMapKey());
    // The departure is no news to anybody while the same device is still in the meeting.
    if (std::ranges::any_of(keyed, [&](const auto& entry) { return SameDeviceKey(entry, user); })) {
      user.SetCanBeHidden();
    }
  }
  addLeftListParticipant(std::move(user), uids);
}

void State::removeParticipant(const ParticipantInfoUser& user, ParticipantLeftReason reason,
                              UserIDsByParticipant* uids) {
  if (reason.code == ParticipantLeftReason::kKicked) {
    kickParticipant(user, uids);
  } else {
    removeParticipant(user, uids);
  }
}

void State::removeLinkedSplitViewUsers(const ParticipantInfoUser& user,
                                       UserIDsByParticipant* uids) {
  if (!user.get_participant().profile.IsRoomWithSplitView()) return;
  std::vector<ParticipantInfoUser> views;
  std::ranges::copy_if(keyed, std::back_inserter(views), [&](const ParticipantInfoUser& entry) {
    const ParticipantProfile& profile = entry.get_participant().profile;
    return SameDeviceKey(entry, user) && profile.IsSplitView() && !profile.IsRoomWithSplitView();
  });
  for (const ParticipantInfoUser& view : views) removeParticipant(view, uids);
}

// A copy, not a reference: `user` may be one of the entries that this erases.
// NOLINTNEXTLINE(performance-unnecessary-value-param): see above
void State::kickParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids) {
  keyed.erase(user.ToMapKey());
  left.erase(user.ToMapKey());
  if (!isKicked(user)) {
    kicked.UpsertAtFront(user);
    ++total_kicked;
    // One short of the capacity, as on every other client.
    if (kicked.size() >= max_past_entries) kicked.EraseLast();
    kicked.TrimToBytes(max_past_bytes, /*newest_at_front=*/true);
  }
  RecordUserID(user, uids);
}

void State::addLeftListParticipant(ParticipantInfoUser user, UserIDsByParticipant* uids) {
  if (const ParticipantInfoUser* earlier = left.find(user.ToMapKey())) {
    if (earlier->CanBeHidden()) user.SetCanBeHidden();
    left.erase(user.ToMapKey());
  } else {
    ++total_left;
  }
  left.UpsertAtEnd(user);
  if (left.size() > max_past_entries) left.EraseFirst();
  left.TrimToBytes(max_past_bytes, /*newest_at_front=*/false);
  RecordUserID(user, uids);
}

bool State::isPQCProtected() const {
  return std::ranges::all_of(keyed, &ParticipantInfoUser::IsPQCEnabled);
}

void State::add_fail(const HeartbeatException& failure) {
  ++hb_fails;
  hb_last_fail_msg = failure.what();
  hb_fail_msg += hb_last_fail_msg;
  hb_fail_reasons.push_back(failure.get_server_reason());
}

void State::reset_fails(UtcTime now) {
  hb_fails = 0;
  hb_fail_msg.clear();
  hb_last_fail_msg.clear();
  hb_fail_reasons.clear();
  hb_fails_since = now;
  leader_change_failed = false;
}

std::string State::printf() const {
  return StrCat("t=", t, " v=", v, " mk_seqno=", mk_seqno, " keyed=", keyed.size(),
                " left=", left.size(), " kicked=", kicked.size());
}

std::string FormatGeneration(uint32_t generation) {
  return "0x" + hexEncode(ToBigEndian(generation));
}

std::string StateToString(const std::string& prefix, const State* state) {
  constexpr size_t kMaxListed = 52;
  const auto line = [&prefix](const auto&... pieces) { return StrCat(prefix, pieces..., "\n"); };
  if (!state) return line("  <nullptr>");

  std::string text = line("  t:           ", state->t);
  text += line("  v:           ", state->v);
  text += line("  mk_seqno:    ", FormatGeneration(state->mk_seqno));
  text += line("  is_locked:   ", int{state->is_locked});
  text += line("  hb_fails:    ", state->hb_fails);
  text += line("  hb_fail_msg: ", state->hb_fail_msg);
  text += line("  hb_last_fail_msg: ", state->hb_last_fail_msg);
  text += line("  total_left: ", state->total_left);
  text += line("  total_kicked: ", state->total_kicked);
  text += line("  pqc_protected: ", int{state->isPQCProtected()});
  text += line("  keyed:") + ListEntries(prefix, state->keyed, kMaxListed);
  text += line("  left: (", state->total_left, " total)");
  text += ListEntries(prefix, state->left, kMaxListed);
  text += line("  kicked: (", state->total_kicked, " total)");
  return text + ListEntries(prefix, state->kicked);
}

}  // namespace orvane::lpl
