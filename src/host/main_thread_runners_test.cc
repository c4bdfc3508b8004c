#include "host/main_thread_runners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/host/test_app.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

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
