// Real meeting clients around one key server and one fake clock:
//
//   class T : public testing::Test, public MeetingWorld {};
//   Seat& alice = Join("alice");  // Signs in, joins `room`, and runs until all agree.
//   Seat& bob = Join("bob");
//   room.Leave(bob);
//   Agree();

#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>

#include "testing/room/room.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {

// Main thread only.
class MeetingWorld {
 public:
  // The client of the user with that id, who is enrolled and signed in on first use.
  MeetingClient& Client(const std::string& name, const InitUserPersistentAuthOptions& options = {});
  // Another machine, not signed in, for a user who is enrolled on first use.
  MeetingClient& NewClient(const std::string& name);
  // Has the meeting id of `room`.
  Room& NewRoom(const std::string& uuid, MeetingType type = MeetingType::kBreakoutRoom);

  Seat& Join(const std::string& name) { return Join(name, room); }
  Seat& Join(const std::string& name, Room& where);
  void Agree() { Agree(room); }
  void Agree(const Room& where);

  // Lets all that can happen without the clock happen.
  void Settle();
  // These move the clock in small steps and settle after each, so that a slow machine changes
  // nothing. RunUntil throws TimedOut, naming `what`, when `limit` has passed on the fake clock.
  void RunFor(std::chrono::milliseconds duration);
  void RunUntil(const std::function<bool()>& done, const std::string& what = "a condition",
                std::chrono::milliseconds limit = std::chrono::seconds(60));

  FakeClock clock;
  KeyServer server{{.clock = &clock}};

 private:
  void step();
  bool expectsRetry() const;

  std::list<MeetingClient> clients_;
  std::list<Room> rooms_;

 public:
  Room& room = rooms_.emplace_back(MeetingDesc{"meeting", "main-room"});
};

}  // namespace orvane::test
