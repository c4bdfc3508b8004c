// Tells the story scene by scene, and fails if the library does not do what the story says.

#include <cstdlib>
#include <exception>
#include <iostream>

#include "examples/story.h"

int main() {
  try {
    orvane::demo::TellStory();
    return EXIT_SUCCESS;
  } catch (const std::exception& e) {
    std::cerr << "\nThe demo failed: " << e.what() << '\n';
    return EXIT_FAILURE;
  }
}
