#include "host/main_thread_runners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "testing/host/test_app.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;

TEST(MainThreadRunnerTest, AWorkerWaitsForItsClosureAndGetsItsException) {
  Machine machine;
  TestApp<> app(machine);
  LooperMainThreadRunner looper;
  AppCommonMainThreadRunner through_app(&app);

  for (IMainThreadRunner* runner :
       std::initializer_list<IMainThreadRunner*>{&looper, &through_app}) {
    OnWorker([runner] {
      bool on_main_thread = runner->OnSameThread();
      EXPECT_FALSE(on_main_thread);
      runner->RunOnMainThreadSync([&] { on_main_thread = runner->OnSameThread(); });
      EXPECT_TRUE(on_main_thread);
      EXPECT_THROW(runner->RunOnMainThreadSync([] { throw std::range_error(""); }),
                   std::range_error);
    });
  }
}

TEST(MainThreadRunnerTest, RunsEachPendingClosureOnceInTheOrderOfPosting) {
  LooperMainThreadRunner runner;
  std::vector<int> ran;
  std::vector<std::future<void>> done;
  done.reserve(4);
  for (int i = 0; i < 3; ++i) {
    done.push_back(runner.RunOnMainThread([&, i] {
      ran.push_back(i);
      // Posted while the others wait, it goes behind them.
      if (i == 0) done.push_back(runner.RunOnMainThread([&] { ran.push_back(3); }));
    }));
  }
  PumpPending();
  EXPECT_THAT(ran, ElementsAre(0, 1, 2, 3));
  for (std::future<void>& closure : done) EXPECT_NO_THROW(closure.get());
}

// For a caller that drops the future, as the Manager does: it takes its turn among the others, and
// what it throws reaches neither the pump nor the closures after it.
TEST(MainThreadRunnerTest, APostedClosureRunsInItsTurnAndWhatItThrowsIsDropped) {
  LooperMainThreadRunner runner;
  std::vector<int> ran;
  runner.Post([&] {
    ran.push_back(0);
    throw std::range_error("");
  });
  std::future<void> kept = runner.RunOnMainThread([&] { ran.push_back(1); });
  runner.Post([&] { ran.push_back(2); });
  EXPECT_NO_THROW(PumpPending());
  EXPECT_THAT(ran, ElementsAre(0, 1, 2));
  EXPECT_NO_THROW(kept.get());
}

// The node that a post of the event queue allocates when it has no spare one: a handle, a number,
// a closure and a link. Of the closures posted before, one at most reuses a spare.
constexpr size_t kPostBytes = 64;

// Posts closures 0 to 2, with a future or without, then closure 3 while the event queue has no
// memory for a post. Returns whether that one was refused.
bool PostUntilTheQueueIsFull(MainThreadRunnerBase& runner, std::vector<int>& ran, bool future) {
  const auto post = [&](int i) {
    const auto closure = [&ran, i] { ran.push_back(i); };
    future ? (void)runner.RunOnMainThread(closure) : runner.Post(closure);
  };
  for (int i = 0; i < 3; ++i) post(i);
  const FailedAllocations no_room(kPostBytes);
  try {
    post(3);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

// A post that the event queue has no room for refuses its closure, and holds back neither those
// before it nor those after it.
TEST(MainThreadRunnerTest, AClosureAcceptedAfterARefusedPostRunsAtTheNextPump) {
  if (!CanFailAllocations()) GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail";
  for (const bool future : {true, false}) {
    SCOPED_TRACE(future ? "with a future" : "without one");
    LooperMainThreadRunner runner;
    std::vector<int> ran;
    ASSERT_TRUE(PostUntilTheQueueIsFull(runner, ran, future)) << "no post was refused";
    runner.RunOnMainThread([&] { ran.push_back(4); });
    PumpPending();
    EXPECT_THAT(ran, ElementsAre(0, 1, 2, 4));
  }
}

TEST(MainThreadRunnerTest, ClosuresDieWithTheirRunner) {
  auto runner = std::make_unique<LooperMainThreadRunner>();
  runner->RunOnMainThread([&] { runner.reset(); });
  std::future<void> never = runner->RunOnMainThread([] { ADD_FAILURE(); });
  PumpPending();
  EXPECT_THROW(never.get(), std::future_error);
}

TEST(MainThreadRunnerTest, AnIOLoopBelongsToWhoeverRunsIt) {
  EXPECT_THAT([] { LooperMainThreadRunner().RunLoop(); },
              ThrowsError(ErrorCode::kGeneric, "RunLoop: attempt to run a non-IO loop"));

  LooperMainThreadRunner runner(LooperMainThreadRunner::Typ::kIO);
  const Job loop([&] { runner.RunLoop(); });
  runner.RunOnMainThreadSync([&] { EXPECT_TRUE(runner.OnSameThread()); });
  EXPECT_FALSE(runner.OnSameThread());
  runner.StopLoop();
}

}  // namespace
}  // namespace orvane::test
