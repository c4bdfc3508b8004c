// A meeting's key follows who is in it, and its server never has it.

#include "examples/story.h"
#include "testing/room/meeting_world.h"

namespace orvane::demo {
namespace {

using test::Seat;

std::string SecurityCodeAt(const Seat& seat) {
  return Require(seat.meeting().GetMeetingLeaderSecurityCode());
}

}  // namespace

// A meeting takes its time, so this scene has a key server of its own, on a clock that it can move.
void SecureMeeting(World&) {
  test::MeetingWorld world;
  Seat& alice = world.Join("alice");
  Seat& bob = world.Join("bob");
  Seat& carol = world.Join("carol");
  Check(carol.Keyed().size() == 3 && carol.pqc_protected, "all three hold the key");
  Say("Alice leads. She boxes the meeting key for Bob and for Carol, with X25519 and ML-KEM.");

  const std::string code = SecurityCodeAt(alice);
  Check(SecurityCodeAt(bob) == code && SecurityCodeAt(carol) == code, "the security codes match");
  Say("She reads out her security code, and both see the same: ", code);

  const std::string greeting = "Can you all hear me?";
  const Bytes packet = bob.Encrypt(greeting);
  Check(alice.Decrypt(packet, bob) == greeting && carol.Decrypt(packet, bob) == greeting,
        "both can read Bob's packet");
  Say("Bob sends ", packet.size(), " bytes under key ", bob.Generation(),
      ". They read: ", greeting);

  world.room.Leave(carol);
  world.Agree();
  Check(Seat::UserIds(bob.info().left).contains("carol"), "the list shows that Carol has left");
  Say("Carol leaves. Alice signs that into the participant list and rotates to key ",
      alice.Generation(), ".");

  const std::string secret = "Now, about her birthday...";
  const Bytes next_packet = bob.Encrypt(secret);
  Check(alice.Decrypt(next_packet, bob) == secret, "Alice can read the next packet");
  Check(!carol.Decrypt(next_packet, bob), "Carol cannot read the next packet");
  Say("Alice reads Bob's next packet: ", secret);
  Say("Carol gets hold of it too, but none of her keys opens it.");
}

}  // namespace orvane::demo
