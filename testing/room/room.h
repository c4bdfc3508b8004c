#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/main_thread_runners.h"
#include "testing/room/seat.h"

namespace orvane::test {

// The meeting server's side of one meeting: a bulletin board, the meeting values, roles and a
// leader. It is honest until it is told otherwise.
//
// Everything reaches a participant later, through the main thread's queue, in the order in which
// it happened. Payloads and values here are as on the wire, with their version byte. Main thread
// only.
class Room {
 public:
  enum class Verdict {
    kDeliver,
    kDrop,
    kDelay,  // Until DeliverDelayed, and with it all later items for that participant.
  };

  explicit Room(MeetingDesc desc) : desc(std::move(desc)) {}
  ~Room();

  // Who is there.

  // The first to join an empty room leads it and is its host.
  Seat& Join(MeetingClient& client) { return Enter(AddSeat(client)); }
  // The same in two steps. A seat that has been left may be entered again, under a new unique id.
  Seat& AddSeat(MeetingClient& client);
  Seat& Enter(Seat& seat);
  // Removes the participant's items and then tells the others. If the leader goes, the longest
  // present takes over.
  void Leave(Seat& seat, uint32_t reason = ParticipantLeftReason::kLeft);
  void Kick(Seat& seat) { Leave(seat, ParticipantLeftReason::kKicked); }
  void SetLeader(Seat& seat);
  void Rename(Seat& seat, const std::string& user_name);

  // Null in an empty room.
  Seat* leader() const { return leader_; }
  const std::vector<Seat*>& present() const { return present_; }
  // All present encrypt with the same key, the newest, and list just those present as keyed.
  bool IsInAgreement() const;

  // The board and the values. What a test puts there may claim any author.

  // To everybody, the author too, and kept for GetFromBoard. An identity sharing token replaces
  // its author's earlier one.
  void Post(const BulletinBoardItem& item);
  void PostTo(const BulletinBoardItem& item, const MeetingParticipant& recipient);
  std::vector<BulletinBoardItem> Board(const BulletinBoardFilter& filter = {}) const;
  void RemoveItemsOf(const MeetingParticipant& author);

  void SetValue(const std::string& key, const Bytes& value);
  void DeleteValue(const std::string& key);
  Bytes Value(const std::string& key) const;  // Empty if there is none.
  const std::map<std::string, Bytes>& values() const { return values_; }

  // Misbehaviour. Each hook may be empty, and may edit what it is given.

  // Sees each delivery of an item.
  std::function<Verdict(BulletinBoardItem& item, Seat& recipient)> on_item;
  // Sees each private post, even one to somebody who is not there.
  std::function<void(const BulletinBoardItem& item, const MeetingParticipant& to)> on_private_post;
  // Sees what a participant writes. False loses the write.
  std::function<bool(const std::string& key, Bytes& value, Seat& writer)> on_write;
  // Sees each value that a participant reads or is notified of. False withholds it.
  std::function<bool(const std::string& key, Bytes& value, Seat& reader)> on_read;

  void DeliverDelayed();

  // When somebody last asked for a value in vain, in real time.
  std::chrono::steady_clock::time_point last_miss() const { return last_miss_; }

  const MeetingDesc desc;

 private:
  friend class Seat;

  Seat* find(const MeetingParticipant& participant) const;
  void write(Seat& writer, const std::string& key, Bytes value);
  Bytes read(Seat& reader, const std::string& key);
  void route(BulletinBoardItem item, Seat& recipient);
  void deliver(const BulletinBoardItem& item, Seat& recipient);
  // Dropped if the participant has left by then.
  void tell(Seat& seat, const std::function<void(IMeeting&)>& notice);
  void tellAll(const std::function<void(IMeeting&)>& notice);

  std::list<Seat> seats_;
  std::vector<Seat*> present_;  // In the order of joining.
  Seat* leader_ = nullptr;
  uint64_t last_unique_id_ = 0;
  std::vector<BulletinBoardItem> board_;
  std::map<std::string, Bytes> values_;
  std::chrono::steady_clock::time_point last_miss_;
  LooperMainThreadRunner runner_;
};

}  // namespace orvane::test
