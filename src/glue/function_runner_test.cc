/*
 * Checks the order of posted functions, the thread that runs them and what stopping does to those
 * still queued, on a host loop and on a fiber.
 */
#include "glue/function_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "orvane/event_loop.h"

namespace WxJqHvCryptoNS {
namespace {

TEST(FunctionRunner, RunsOnThePumpingThreadInOrderUntilItIsDestroyed) {
  std::vector<int> ran;
  auto runner = std::make_unique<WxHvThreadFunctionRunner>();
  std::thread([&] {
    runner->PostFunction([&] { ran.push_back(1); });
    // An empty function is accepted and skipped when its turn comes.
    runner->PostFunction(nullptr);
    runner->PostFunction([&] { ran.push_back(2); });
    // Destroys the runner from inside its own call; the function posted next is dropped, so 3 is
    // missing below.
    runner->PostFunction([&] { runner.reset(); });
    runner->PostFunction([&] { ran.push_back(3); });
  }).join();
  EXPECT_THAT(ran, testing::IsEmpty());

  orvane::PumpEvents();
  EXPECT_THAT(ran, testing::ElementsAre(1, 2));
}

TEST(FunctionRunner, AFiberFinishesItsWorkBeforeItStops) {
  int ran = 0;
  WxHvThreadFunctionRunner runner(orvane::ml_fiber_create(orvane::ML_LOOP_FIBER));
  for (int i = 0; i < 1000; ++i) runner.PostFunction([&] { ++ran; });
  // Returns after the fiber has run the backlog, so `ran` can be read without a lock.
  runner.Stop();
  EXPECT_EQ(ran, 1000);
  EXPECT_FALSE(runner.PostFunction([] {}));
}

}  // namespace
}  // namespace WxJqHvCryptoNS
