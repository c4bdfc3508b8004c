/*
 * Plays the scenes in the order of a table, numbered from 1, handing the same World to each, and
 * an exception from a scene ends the run.
 */
#include "examples/story.h"

namespace orvane::demo {
namespace {

struct Scene {
  const char* title;
  void (*play)(World&);
};

// The order matters: Rollback needs the revocation that SecondDevice leaves at the end of Alice's
// chain.
constexpr Scene kScenes[] = {
    {"Alice sets up her laptop", FirstDevice},
    {"She adds a phone, and loses it", SecondDevice},
    {"The key server tries to bring the phone back", Rollback},
    {"Alice mails Bob, with a blind copy to Carol", EncryptedMail},
    {"Three people meet, and one of them leaves", SecureMeeting},
    {"Bob plays a voicemail and seeks into its middle", Voicemail},
    {"An escrow administrator recovers an account", AccountRecovery},
};

}  // namespace

void TellStory() {
  World world;
  int number = 0;
  for (const Scene& scene : kScenes) {
    std::cout << '\n' << ++number << ". " << scene.title << '\n';
    scene.play(world);
  }
}

}  // namespace orvane::demo
