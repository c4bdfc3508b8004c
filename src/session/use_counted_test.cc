#include "session/use_counted.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace orvane {
namespace {

struct Counted : UseCounted {};

// The owner tears the object down as soon as it finds it idle, which may be the moment the last
// use has ended on another thread: that thread must not touch the object any more, notice and all.
TEST(UseCounted, TheLastUseTouchesNothingOnceTheOwnerCanSeeItIdle) {
  constexpr int kRounds = 200;
  std::atomic<int> notices = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto counted = std::make_unique<Counted>();
    counted->NotifyWhenIdle([&notices] { ++notices; });
    auto use = std::make_unique<UseCountedPtr<Counted>>(counted.get());
    std::thread last_user([&use] { use.reset(); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!counted->IsIdle()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
      std::this_thread::yield();
    }
    counted.reset();
    last_user.join();
  }
  EXPECT_EQ(notices, kRounds);
}

}  // namespace
}  // namespace orvane
