/*
 * Applies each change to the meeting's state at once and queues notices of it for the
 * participants, so the state can be ahead of what they have heard. Board items go from Post or
 * PostTo through route, where on_item may drop or hold them, to deliver. Values that participants
 * write pass on_write first, and on_read filters both their reads and their change notices, while
 * the stored value stays as it was written.
 */
#include "testing/room/room.h"

#include <algorithm>
#include <set>
#include <utility>

namespace orvane::test {

Room::~Room() {
  // Members are destroyed only after this body, so a callback made while leaving still finds the
  // board and the values.
  for (Seat& seat : seats_) seat.meeting().Leave();
}

// The list never moves its seats, so the returned reference stays valid as long as the room. A
// client "alice" gets the muid "muid-alice".
Seat& Room::AddSeat(MeetingClient& client) {
  const std::string& name = client.uid.str();
  return seats_.emplace_back(*this, client,
                             MeetingParticipant{.muid = {ToBytes("muid-" + name)},
                                                .hwid = client.machine.hardware_id,
                                                .profile = {.user_name = name}});
}

Seat& Room::Enter(Seat& seat) {
  seat.me.unique_uid = ++last_unique_id_;
  // Announced before the newcomer is added to present_, so that it gets no notice of its own
  // joining.
  tellAll([who = seat.me](IMeeting& meeting) { meeting.OnParticipantJoin(who); });
  present_.push_back(&seat);
  seat.present_ = true;
  seat.info_ = {};
  if (leader_ == nullptr) {
    leader_ = &seat;
    seat.roles.SetHost();
  }
  seat.meeting().Join(seat.me);
  // Earlier posts were routed only to those present then, so the newcomer is told that both item
  // types can be fetched from the board.
  tell(seat, [leader = leader_->me](IMeeting& meeting) {
    meeting.SetLeader(leader);
    meeting.OnBulletinBoardItemsReady(kPKPItemType);
    meeting.OnBulletinBoardItemsReady(kISTItemType);
  });
  return seat;
}

void Room::Leave(Seat& seat, uint32_t reason) {
  // Comes first, so that the notices below go only to those who remain and the next leader cannot
  // be this seat.
  std::erase(present_, &seat);
  seat.present_ = false;
  // Held items would otherwise survive into a later entry and hold up everything routed after
  // them.
  seat.delayed_.clear();
  seat.meeting().Leave();
  RemoveItemsOf(seat.me);
  if (leader_ == &seat) {
    leader_ = nullptr;
    if (!present_.empty()) SetLeader(*present_.front());
  }
  tellAll(
      [who = seat.me, reason](IMeeting& meeting) { meeting.OnParticipantLeave(who, {reason}); });
}

void Room::SetLeader(Seat& seat) {
  leader_ = &seat;
  tellAll([leader = seat.me](IMeeting& meeting) { meeting.SetLeader(leader); });
}

void Room::Rename(Seat& seat, const std::string& user_name) {
  seat.me.profile.user_name = user_name;
  tellAll([who = seat.me](IMeeting& meeting) { meeting.OnParticipantProfileUpdate(who); });
}

bool Room::IsInAgreement() const {
  if (leader_ == nullptr) return true;
  const auto newest = leader_->meeting().GetLatestMeetingKeyGeneration();
  if (newest.IsError()) return false;
  const uint32_t generation = newest.GetResult();

  // With alice and bob present and the leader at generation 3, both must list exactly those two as
  // keyed, encrypt at 3 and hold the leader's key for 3. A list that still names somebody who has
  // left fails.
  std::set<MeetingParticipant> everybody;
  for (const Seat* seat : present_) everybody.insert(seat->me);
  return std::ranges::all_of(present_, [&](const Seat* seat) {
    std::set<MeetingParticipant> keyed;
    for (const auto& user : seat->info().keyed) keyed.insert(user.get_participant());
    return keyed == everybody && seat->Generation() == generation &&
           seat->Key(generation) == leader_->Key(generation);
  });
}

void Room::Post(const BulletinBoardItem& item) {
  if (item.type == kISTItemType) {
    std::erase_if(board_, [&](const BulletinBoardItem& earlier) {
      return earlier.type == item.type && earlier.from == item.from;
    });
  }
  board_.push_back(item);
  for (Seat* seat : present_) route(item, *seat);
}

void Room::PostTo(const BulletinBoardItem& item, const MeetingParticipant& recipient) {
  if (on_private_post) on_private_post(item, recipient);
  if (Seat* seat = find(recipient)) route(item, *seat);
}

std::vector<BulletinBoardItem> Room::Board(const BulletinBoardFilter& filter) const {
  std::vector<BulletinBoardItem> items;
  std::ranges::copy_if(board_, std::back_inserter(items), [&](const BulletinBoardItem& item) {
    return (!filter.type || item.type == *filter.type) &&
           (!filter.from || item.from == *filter.from);
  });
  return items;
}

void Room::RemoveItemsOf(const MeetingParticipant& author) {
  std::erase_if(board_, [&](const BulletinBoardItem& item) { return item.from == author; });
}

void Room::SetValue(const std::string& key, const Bytes& value) {
  values_[key] = value;
  for (Seat* seat : present_) {
    // Each participant gets its own copy, so an edit by on_read reaches neither the stored value
    // nor the others.
    Bytes shown = value;
    if (on_read && !on_read(key, shown, *seat)) continue;
    tell(*seat, [key, shown](IMeeting& meeting) { meeting.OnMeetingValueChanged(key, shown); });
  }
}

void Room::DeleteValue(const std::string& key) {
  if (values_.erase(key) == 0) return;
  tellAll([key](IMeeting& meeting) { meeting.OnMeetingValueDeleted(key); });
}

Bytes Room::Value(const std::string& key) const {
  const auto found = values_.find(key);
  return found == values_.end() ? Bytes() : found->second;
}

void Room::DeliverDelayed() {
  for (Seat* seat : present_) {
    // Empties the queue, so that later items are no longer held behind it. Calling deliver instead
    // of route keeps on_item from judging an item twice.
    for (const BulletinBoardItem& item : std::exchange(seat->delayed_, {})) deliver(item, *seat);
  }
}

Seat* Room::find(const MeetingParticipant& participant) const {
  const auto found = std::ranges::find(present_, participant, &Seat::me);
  return found == present_.end() ? nullptr : *found;
}

void Room::write(Seat& writer, const std::string& key, Bytes value) {
  if (!on_write || on_write(key, value, writer)) SetValue(key, value);
}

Bytes Room::read(Seat& reader, const std::string& key) {
  Bytes value = Value(key);
  // A withheld value looks just like a missing one to the reader, and both count as a miss.
  if (!value.empty() && on_read && !on_read(key, value, reader)) value.clear();
  if (value.empty()) last_miss_ = std::chrono::steady_clock::now();
  return value;
}

// The item is taken by value, so that on_item can edit one recipient's copy and leave the board
// alone.
void Room::route(BulletinBoardItem item, Seat& recipient) {
  const Verdict verdict = on_item ? on_item(item, recipient) : Verdict::kDeliver;
  if (verdict == Verdict::kDrop) return;
  // Keeps the order: once item 1 is held, item 2 queues behind it even if its own verdict is
  // kDeliver.
  if (verdict == Verdict::kDelay || !recipient.delayed_.empty()) {
    recipient.delayed_.push_back(std::move(item));
  } else {
    deliver(item, recipient);
  }
}

void Room::deliver(const BulletinBoardItem& item, Seat& recipient) {
  tell(recipient, [item](IMeeting& meeting) { meeting.OnBulletinBoardPost(item); });
}

void Room::tell(Seat& seat, const std::function<void(IMeeting&)>& notice) {
  // The identity is copied now and compared when the notice runs, because present() alone would be
  // true again for a seat that was left and re-entered in between.
  runner_.RunOnMainThread([&seat, addressee = seat.me, notice] {
    if (seat.present() && seat.me == addressee) notice(seat.meeting());
  });
}

void Room::tellAll(const std::function<void(IMeeting&)>& notice) {
  for (Seat* seat : present_) tell(*seat, notice);
}

}  // namespace orvane::test
