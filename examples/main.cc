// Tells the story scene by scene, and fails if the library does not do what the story says.

#include <cstdlib>
#include <exception>
#include <iostream>

#include "examples/story.h"

namespace orvane::demo {
namespace {

struct Scene {
  const char* title;
  void (*play)(World&);
};

constexpr Scene kScenes[] = {
    {"Alice sets up her laptop", FirstDevice},
    {"She adds a phone, and loses it", SecondDevice},
    {"The key server tries to bring the phone back", Rollback},
    {"Alice mails Bob, with a blind copy to Carol", EncryptedMail},
    {"Three people meet, and one of them leaves", SecureMeeting},
    {"Bob plays a voicemail and seeks into its middle", Voicemail},
};

void TellStory() {
  World world;
  int number = 0;
  for (const Scene& scene : kScenes) {
    std::cout << '\n' << ++number << ". " << scene.title << '\n';
    scene.play(world);
  }
}

}  // namespace
}  // namespace orvane::demo

int main() {
  try {
    orvane::demo::TellStory();
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "\nThe demo failed: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
}
