#pragma once

#include <pthread.h>

namespace orvane::test {

// While it lives, the platform refuses every new thread of the process, as none can have the stack
// that it would be given. Threads that run already go on.
class NoRoomForThreads {
 public:
  NoRoomForThreads();
  NoRoomForThreads(const NoRoomForThreads&) = delete;
  NoRoomForThreads& operator=(const NoRoomForThreads&) = delete;
  ~NoRoomForThreads();

 private:
  pthread_attr_t usual_;
};

}  // namespace orvane::test
