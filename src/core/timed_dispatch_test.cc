/*
 * Drives timed dispatch and the background task manager mostly on a fake clock, whose deadlines
 * pass when a test moves it. The fixture is itself the environment: it supplies the clock, the log
 * and the dispatcher, and its pool runs functions that write names into a journal. After advances
 * the clock and then sends marker tasks through timer and pool, so that the journal is complete
 * when it is read. Await and AwaitWaiter serve where a marker would not do, as with a second pool
 * or when the timer thread must already be waiting.
 */
#include "core/timed_dispatch.h"

#include <gmock/gmock.h>

#include <atomic>

#include "core/background_task.h"
#include "core/device_key_provider.h"
#include "core/worker_thread_pool.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/no_room_for_threads.h"
#include "testing/runtime/recording_logger.h"
#include "testing/runtime/waiting.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using background_task::BackgroundTaskManager;
using background_task::TaskSettings;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TimedDispatchTest : public ::testing::Test, public ITimerEnvironment {
 protected:
  // With one thread, tasks run in the order they are pushed, which After and the checks of order
  // rely on.
  explicit TimedDispatchTest(size_t threads = 1)
      : pool_(CreateWorkerThreadPool(nullptr, nullptr, threads)) {
    pool_->Start(ctx_, "test");
  }
  // Not left to the destructor: until now the timer thread calls this object.
  void TearDown() override {
    // The timer goes first because it pushes onto the pool.
    timer_->Shutdown();
    pool_->Stop();
  }

  IClock* GetClock() const final { return current_clock_; }
  ILogger* GetLog() const final { return &log_; }
  TimedDispatch* GetTimedDispatch() const final { return timer_.get(); }

  ContextFunction Record(const std::string& name) {
    return [this, name](const ContextPtr&) { ran_.Add(name); };
  }

  // Moves the clock, and returns all that has run once nothing more is due.
  std::vector<std::string> After(std::chrono::milliseconds duration) {
    clock_.Advance(duration);
    // The second round is for what the tasks of the first scheduled without a delay.
    for (int round = 0; round < 2; ++round) {
      // Shared, since the task may still hold the event when Await returns and the round ends.
      const auto passed = std::make_shared<test::Event>();
      // Its deadline is the present time, so it is pushed behind whatever was due earlier or at
      // the same moment.
      timer_->ScheduleTask(
          ctx_, [passed](const ContextPtr&) { passed->Set(); }, 0ms);
      passed->Await();
    }
    return ran_.Entries();
  }

  const ContextPtr ctx_ = Context::NewMainThreadContext(SourceApplication::NONE);
  // Mutable because GetLog is const and yet hands out a logger that can be written to.
  mutable test::RecordingLogger log_;
  test::FakeClock clock_;
  // Atomic because a test swaps the clock while the timer thread may be reading it.
  std::atomic<IClock*> current_clock_ = &clock_;
  test::Journal<std::string> ran_;
  const std::unique_ptr<WorkerThreadPool> pool_;
  // Last on purpose: its constructor already asks for the log, and it is destroyed before the pool
  // and the clock it uses.
  const std::unique_ptr<TimedDispatch> timer_ = std::make_unique<TimedDispatch>(this, *pool_);
};

TEST_F(TimedDispatchTest, TasksFireAtTheirDeadlinesAndNoSooner) {
  timer_->ScheduleTask(ctx_, Record("c"), 10s);
  timer_->ScheduleTask(ctx_, Record("a"), 5s);
  // The same deadline as "a", given as a point in time: the order of scheduling decides.
  timer_->ScheduleTask(ctx_, Record("b"), clock_.UTCnow() + 5s);
  EXPECT_THAT(After(4999ms), IsEmpty());
  EXPECT_THAT(After(1ms), ElementsAre("a", "b"));
  // The clock now stands at 10 s, the deadline of "c".
  clock_.Advance(5s);
  EXPECT_THAT(ran_.Await(3), ElementsAre("a", "b", "c"));
}

TEST_F(TimedDispatchTest, CancelledTaskNeitherRunsNorLendsItsDeadlineToTheNext) {
  const auto first = timer_->ScheduleTask(ctx_, Record("first"), 1s);
  timer_->ScheduleTask(ctx_, Record("second"), 1min);
  // The timer thread must already be waiting for the first deadline, or the cancel would not meet
  // a wait under way.
  ASSERT_TRUE(clock_.AwaitWaiter(1s));
  timer_->CancelTask(first);
  // An id that was never given out is ignored.
  timer_->CancelTask(999);
  // The cancelled deadline passes. A timer thread that still trusted it would take "second" 59 s
  // too early.
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitWaiter(1min));
  EXPECT_THAT(After(0s), IsEmpty());
  EXPECT_THAT(After(1min), ElementsAre("second"));
}

TEST_F(TimedDispatchTest, TaskRunsOnItsOwnPoolWithItsFlags) {
  const auto other = CreateWorkerThread(nullptr, nullptr);
  const ContextPtr mail = Context::NewMainThreadContext(SourceApplication::OV_WMAIL);
  // The default pool would refuse this application.
  other->Start(mail, "other");
  timer_->ScheduleTask(
      mail, [&](const ContextPtr& ctx) { ran_.Add(to_string(ctx->IsTrue("timeout"))); }, 0ms,
      {{"timeout", true}}, other.get());
  EXPECT_THAT(ran_.Await(1), ElementsAre("true"));
  // The flag was set on a clone and not on the context passed in.
  EXPECT_FALSE(mail->IsTrue("timeout"));
  // Must come before other is stopped and destroyed, since the timer may push onto it until then.
  timer_->Shutdown();
  other->Stop();
}

TEST_F(TimedDispatchTest, DropsATaskWhosePoolCannotStartAThreadAndGoesOn) {
  // Gets the timer thread started while threads can still be created.
  After(0s);
  // Its thread would start with its first task.
  const auto idle = CreateWorkerThread(nullptr, nullptr);
  idle->Start(ctx_, "idle");
  {
    const test::NoRoomForThreads no_room;
    timer_->ScheduleTask(ctx_, Record("refused"), 0ms, {}, idle.get());
    // Awaited inside the scope: otherwise the push might come only after there is room again.
    EXPECT_TRUE(log_.AwaitContains("dropped task"));
  }
  // The same pool now accepts a task, so the failure cost one task and not the timer thread.
  timer_->ScheduleTask(ctx_, Record("later"), 0ms, {}, idle.get());
  EXPECT_THAT(ran_.Await(1), ElementsAre("later"));
  timer_->Shutdown();
  idle->Stop();
}

TEST_F(TimedDispatchTest, FollowsAReplacedClock) {
  // The fake clock is a minute behind the system clock, so by its time the task is still a minute
  // away.
  clock_.SetUtc(g_systemClock->UTCnow() - 1min);
  timer_->ScheduleTask(ctx_, Record("soon"), g_systemClock->UTCnow() + 5ms);
  ASSERT_TRUE(clock_.AwaitWaiter(30min));
  // The swap comes before the notice, because the timer thread asks for the clock once in each
  // turn.
  current_clock_ = g_systemClock;
  timer_->NotifyClockChanged();
  EXPECT_THAT(ran_.Await(1), ElementsAre("soon"));
}

TEST_F(TimedDispatchTest, KeepsNothingAfterShutdown) {
  const auto held = std::make_shared<int>();
  timer_->Shutdown();
  const auto schedule = [&] {
    return timer_->ScheduleTask(
        ctx_, [held](const ContextPtr&) {}, 0ms);
  };
  EXPECT_NE(schedule(), schedule());
  // Only held itself is left: both functions and their copies of the pointer are gone.
  EXPECT_EQ(held.use_count(), 1);
}

// Runs a given body under given settings, so that a test can write its job as a lambda.
class Job : public background_task::IBackgroundTask {
 public:
  Job(TaskSettings settings, ContextFunction body)
      : settings_(std::move(settings)), body_(std::move(body)) {}

  void Run(const ContextPtr& ctx) override { body_(ctx); }
  TaskSettings Settings() const override { return settings_; }

 private:
  TaskSettings settings_;
  ContextFunction body_;
};

class BackgroundTaskTest : public TimedDispatchTest {
 protected:
  explicit BackgroundTaskTest(size_t threads = 1) : TimedDispatchTest(threads) {}

  void Register(const TaskSettings& settings, const ContextFunction& body) {
    manager_->RegisterTask(ctx_, std::make_unique<Job>(settings, body));
  }

  DeviceKeyProvider provider_;
  std::shared_ptr<BackgroundTaskManager> manager_ =
      std::make_shared<BackgroundTaskManager>(this, provider_);
};

TEST_F(BackgroundTaskTest, JobsRepeatByTheirPeriodsEvenAfterFailing) {
  // Both jobs run at once and then by their periods: "slow" at 0 and 25 s, "fast" at 0, 10 and 20
  // s.
  Register({"slow", 25s}, Record("slow"));
  // The entry is made before the throw, so failed runs are counted too.
  Register({"fast", 10s}, [&](const ContextPtr&) { ran_.Add("fast"), throw CurlError("down"); });
  EXPECT_THAT(After(0s), ElementsAre("slow", "fast"));
  EXPECT_EQ(After(9s).size(), 2u);
  EXPECT_THAT(After(1s), ElementsAre("slow", "fast", "fast"));
  EXPECT_THAT(After(15s), ElementsAre("slow", "fast", "fast", "fast", "slow"));

  // Without the manager the repetition ends: an hour later nothing has been added.
  manager_.reset();
  EXPECT_EQ(After(1h).size(), 5u);
}

TEST_F(BackgroundTaskTest, TriggerReplacesThePendingRun) {
  Register({"job", 100s}, Record("job"));
  After(0s);
  After(50s);
  // The run due at 100 s is replaced: the job runs now, at 50 s, and next at 150 s, which the last
  // two checks approach from 149 s.
  manager_->TriggerTaskNow(ctx_, "job");
  manager_->TriggerTaskNow(ctx_, "unknown");
  EXPECT_EQ(After(0s).size(), 2u);
  EXPECT_EQ(After(99s).size(), 2u);
  EXPECT_EQ(After(1s).size(), 3u);
}

TEST_F(BackgroundTaskTest, RunThatWasAlreadyQueuedDoesNotDisplaceATrigger) {
  test::Event triggered;
  // Occupies the only pool thread, so that the job's first run stays in the queue.
  pool_->PushTask(ctx_, [&](const ContextPtr&) { triggered.Await(); });
  Register({"job", 100s}, Record("job"));
  timer_->ScheduleTask(
      ctx_, [](const ContextPtr&) {}, 1s);
  // Once the timer waits for the task at 1 s, the job's first run has left it for the pool.
  ASSERT_TRUE(clock_.AwaitWaiter(1s));
  manager_->TriggerTaskAfter(ctx_, "job", 10s);
  triggered.Set();
  EXPECT_EQ(After(0s).size(), 1u);
  EXPECT_EQ(After(10s).size(), 2u);
  // The clock stands at 109 s. The triggered run was at 10 s, so the next is due at 110 s.
  EXPECT_EQ(After(99s).size(), 2u);
}

// On a pool with threads to spare for a second run.
class OverlappingRunsTest : public BackgroundTaskTest {
 protected:
  // The held run takes one thread; the others are left for the markers and for a second run that
  // should not start.
  OverlappingRunsTest() : BackgroundTaskTest(3) {}
};

TEST_F(OverlappingRunsTest, RunsAskedForDuringARunBecomeOneRunAfterIt) {
  test::Event release;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  Register({"job", 100s}, [&](const ContextPtr&) {
    // A count above one means that another run is inside the body at the same time.
    overlapped = overlapped || ++running > 1;
    const bool first = ran_.Entries().empty();
    ran_.Add("job");
    // Only the first run is held, so the one that follows can finish.
    if (first) release.Await();
    --running;
  });
  ran_.Await(1);
  manager_->TriggerTaskNow(ctx_, "job");
  // Lets the trigger take effect while the first run is still held, so that an overlapping run
  // would show.
  After(0s);
  manager_->TriggerTaskNow(ctx_, "job");
  After(0s);

  release.Set();
  EXPECT_EQ(ran_.Await(2).size(), 2u);
  // Still two entries: the two requests made during the first run became one.
  EXPECT_EQ(After(0s).size(), 2u);
  EXPECT_FALSE(overlapped);
}

TEST_F(BackgroundTaskTest, RefusesASecondJobOfOneNameAndEverythingAfterShutdown) {
  Register({"job", 10s}, Record("first"));
  EXPECT_THAT([&] { Register({"job"}, Record("second")); },
              test::ThrowsError(1, ExtCode{106}, "task already exists: job"));
  After(0s);

  manager_->Shutdown(ctx_);
  EXPECT_THAT([&] { Register({"other"}, Record("other")); },
              test::ThrowsError(1, ExtCode{105}, "RegisterTask: shutdown"));
  EXPECT_THAT([&] { manager_->TriggerTaskNow(ctx_, "job"); },
              test::ThrowsError(1, ExtCode{105}, "TriggerTaskAfter: shutdown"));
  After(10s);
  // The run already scheduled for 10 s still takes place, but none follows at 20 s.
  EXPECT_THAT(After(10s), ElementsAre("first", "first"));
}

}  // namespace
}  // namespace orvane
