/*
 * Swaps the process's default thread attributes for unusable ones, and puts the saved ones back on
 * destruction.
 */
#include "testing/runtime/no_room_for_threads.h"

#include <cstddef>

namespace orvane::test {

NoRoomForThreads::NoRoomForThreads() {
  pthread_getattr_default_np(&usual_);
  pthread_attr_t impossible;
  pthread_attr_init(&impossible);
  // 2^62 bytes is 4 EiB, more than an address space holds.
  pthread_attr_setstacksize(&impossible, size_t{1} << 62);
  pthread_setattr_default_np(&impossible);
  pthread_attr_destroy(&impossible);
}

NoRoomForThreads::~NoRoomForThreads() {
  pthread_setattr_default_np(&usual_);
  pthread_attr_destroy(&usual_);
}

}  // namespace orvane::test
