#include "testing/room/meeting_world.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "orvane/event_loop.h"

namespace orvane::test {
namespace {

constexpr std::chrono::milliseconds kStep{500};
// The library asks again for a missing value within this much real time, if it does so at all.
constexpr std::chrono::milliseconds kRetryPause{130};

bool IsAsleep(const std::filesystem::path& thread) {
  std::string stat;
  std::getline(std::ifstream(thread / "stat"), stat);
  // The state follows the thread's name, which is in parentheses. A thread may just have ended.
  const size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || stat.compare(name_end, 3, ") S") == 0;
}

// Asking the kernel needs no help from the library, and counts a thread that is waiting for a
// processor as busy.
bool OtherThreadsAreAsleep() {
  const std::string self = std::to_string(gettid());
  return std::ranges::all_of(std::filesystem::directory_iterator("/proc/self/task"),
                             [&](const std::filesystem::path& thread) {
                               return thread.filename() == self || IsAsleep(thread);
                             });
}

}  // namespace

MeetingClient& MeetingWorld::Client(const std::string& name,
                                    const InitUserPersistentAuthOptions& options) {
  const auto known = std::ranges::find(clients_, UserID(name), &MeetingClient::uid);
  if (known != clients_.end()) return *known;
  MeetingClient& client = NewClient(name);
  const SignInResult result = client.SignIn(options);
  if (!result.ok) throw std::runtime_error(name + " cannot sign in: " + result.message);
  return client;
}

MeetingClient& MeetingWorld::NewClient(const std::string& name) {
  const UserID uid(name);
  const auto machines = std::ranges::count(clients_, uid, &MeetingClient::uid);
  const std::string token = machines == 0
                                ? server.AddUser({.uid = uid, .email = name + "@example.com"})
                                : server.IssueToken(uid);
  return clients_.emplace_back(server, clock, uid, token, StrCat(name, "-machine-", machines + 1));
}

Room& MeetingWorld::NewRoom(const std::string& uuid, MeetingType type) {
  return rooms_.emplace_back(MeetingDesc{room.desc.meeting_id, uuid, type});
}

Seat& MeetingWorld::Join(const std::string& name, Room& where) {
  Seat& seat = where.Join(Client(name));
  Agree(where);
  return seat;
}

void MeetingWorld::Agree(const Room& where) {
  RunUntil([&] { return where.IsInAgreement(); }, "agreement in " + where.desc.meeting_uuid);
}

void MeetingWorld::Settle() {
  // One look can miss work that passes from a thread not yet seen to one already seen.
  constexpr int kQuietLooks = 3;
  PumpUntil(
      [this] {
        for (int look = 0; look < kQuietLooks; ++look) {
          if (PumpEvents() > 0 || expectsRetry() || !OtherThreadsAreAsleep()) return false;
        }
        return true;
      },
      "the clients to come to rest");
}

void MeetingWorld::RunFor(std::chrono::milliseconds duration) {
  const MonoTime end = clock.MonotonicTime() + duration;
  Settle();
  while (clock.MonotonicTime() < end) step();
}

void MeetingWorld::RunUntil(const std::function<bool()>& done, const std::string& what,
                            std::chrono::milliseconds limit) {
  const MonoTime end = clock.MonotonicTime() + limit;
  Settle();
  while (!done()) {
    if (clock.MonotonicTime() >= end) throw TimedOut(what);
    step();
  }
}

void MeetingWorld::step() {
  clock.Advance(kStep);
  Settle();
}

bool MeetingWorld::expectsRetry() const {
  const auto now = std::chrono::steady_clock::now();
  return std::ranges::any_of(
      rooms_, [&](const Room& where) { return now < where.last_miss() + kRetryPause; });
}

}  // namespace orvane::test
