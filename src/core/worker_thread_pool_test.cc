/*
 * Exercises a worker thread pool from the outside: what it admits, how it stops, and where
 * failures end up. The fixture hands the pool a recording logger and itself as the error reporter.
 * Tasks block in AwaitCancellation or on an event, which fixes the moment they end, so a check
 * placed right after a stop shows whether the stop waited. Pooled tasks come back through futures,
 * while helper threads are known by their thread ids.
 */
#include "core/worker_thread_pool.h"

#include <gmock/gmock.h>

#include <atomic>

#include "testing/runtime/errors.h"
#include "testing/runtime/no_room_for_threads.h"
#include "testing/runtime/recording_logger.h"
#include "testing/runtime/waiting.h"

namespace orvane {
namespace {

using test::Await;
using test::AwaitCancellation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

void DoNothing(const ContextPtr&) {}

class WorkerThreadPoolTest : public ::testing::Test, public ITaskErrorReporter {
 protected:
  // Throws after recording, so the tests also cover a reporter that itself fails; the pool has to
  // outlive that.
  void ReportTaskError(const ContextPtr&, const ErrorDesc& error) override {
    reported_.Add(error.printf());
    throw WexaAppManagerShutdownException("report");
  }

  std::unique_ptr<WorkerThreadPool> StartedPool(size_t threads) {
    auto pool = CreateWorkerThreadPool(&log_, this, threads);
    pool->Start(service_, "test");
    return pool;
  }

  // Waits for the pushed task, so true also means that it ran. With one pool thread, tasks queued
  // earlier have ended by then too. A runtime_error with another message fails the test.
  static bool Accepts(WorkerThreadPool& pool, const ContextPtr& ctx) {
    try {
      Await(pool.PushTask(ctx, DoNothing));
      return true;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "AppleWorkerThreadPool not running");
      return false;
    }
  }

  const ContextPtr service_ = Context::NewMainThreadContext(SourceApplication::OV_SERVICE);
  const ContextPtr mail_ = Context::NewMainThreadContext(SourceApplication::OV_WMAIL);
  test::RecordingLogger log_;
  test::Journal<std::string> reported_;
};

TEST_F(WorkerThreadPoolTest, AdmitsWorkOnlyWhileItAndTheApplicationRun) {
  const ContextPtr none = Context::NewMainThreadContext(SourceApplication::NONE);
  const auto pool = CreateWorkerThread(&log_, nullptr);
  EXPECT_FALSE(Accepts(*pool, none));
  pool->Start(service_, "test");
  // For NONE it is enough that the pool runs. An application has to be started as well, which
  // Start did for service_ but nothing did for mail_.
  EXPECT_TRUE(Accepts(*pool, none));
  EXPECT_TRUE(Accepts(*pool, service_));
  EXPECT_FALSE(Accepts(*pool, mail_));

  pool->Stop();
  EXPECT_FALSE(Accepts(*pool, none));
  EXPECT_THAT([&] { pool->PushThread(none, DoNothing); }, test::ThrowsError(2, ExtCode{108}));
  EXPECT_THAT([&] { pool->Stop(); }, ThrowsMessage<std::runtime_error>(HasSubstr("already shut")));
  EXPECT_THROW(StartedPool(0), std::runtime_error);
}

TEST_F(WorkerThreadPoolTest, StoppingOneApplicationCancelsAndAwaitsOnlyItsWork) {
  // Room for the three mail tasks and the service task to block at once.
  const auto pool = StartedPool(15);
  pool->StartAppType(mail_);
  test::Event mail_stopped;
  std::atomic<int> mail_ended = 0;
  std::atomic<int> service_undisturbed = 0;
  const auto mail_work = [&](const ContextPtr& ctx) { mail_ended += AwaitCancellation(ctx); };
  const auto service_work = [&](const ContextPtr& ctx) {
    mail_stopped.Await();
    service_undisturbed += ctx->IsWorkerThread() && !ctx->IsCanceled();
  };
  for (int i = 0; i < 3; ++i) pool->PushTask(mail_, mail_work);
  pool->PushThread(mail_, mail_work);
  auto service_task = pool->PushTask(service_, service_work);
  test::Event service_helper_ended;
  pool->PushThread(service_, [&](const ContextPtr& ctx) {
    service_work(ctx);
    service_helper_ended.Set();
  });

  pool->StopAppType(mail_);
  // Three tasks and one helper. Nothing waits between the stop and this check, so StopAppType must
  // return after they have ended.
  EXPECT_EQ(mail_ended, 4);
  // Work pushed under mail_ is cancelled without cancelling mail_ itself, so the same context
  // serves again after the restart below.
  EXPECT_FALSE(mail_->IsCanceled());
  EXPECT_FALSE(Accepts(*pool, mail_));
  // Released after the mail stop, so that both service jobs span it and would notice a stray
  // cancellation.
  mail_stopped.Set();
  Await(std::move(service_task));
  service_helper_ended.Await();
  EXPECT_EQ(service_undisturbed, 2);

  pool->StartAppType(mail_);
  EXPECT_TRUE(Accepts(*pool, mail_));
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, TaskUnderItsOwnContextRunsUnderItAndIsCancelledWithItsApplication) {
  const auto pool = StartedPool(2);
  pool->StartAppType(mail_);
  const ContextPtr own = Context::NewWorkerThreadContext(SourceApplication::OV_WMAIL);
  std::atomic<bool> ran_under_own = false;
  std::atomic<bool> cancelled = false;
  pool->PushTaskUnderOrThrow(own, [&](const ContextPtr& ctx) {
    // Compares addresses: the task must get this very context, not a child or a copy.
    ran_under_own = ctx.get() == own.get();
    cancelled = AwaitCancellation(ctx);
  });
  pool->StopAppType(mail_);
  EXPECT_TRUE(ran_under_own);
  EXPECT_TRUE(cancelled);
  // Unlike mail_ in the test above, the pushed context is itself the one cancelled.
  EXPECT_TRUE(own->IsCanceled());

  EXPECT_THAT([&] { pool->PushTaskUnderOrThrow(own, DoNothing); },
              ThrowsMessage<std::runtime_error>(HasSubstr("not running")));
  EXPECT_THAT([&] { pool->PushTaskUnderOrThrow(service_, DoNothing); },
              test::ThrowsError(1, ExtCode{65}, "must be called from a worker thread"));
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, ThrowingTaskReachesItsFutureTheLogAndTheReporter) {
  const auto pool = StartedPool(1);
  auto failed = pool->PushTask(service_, [](const ContextPtr&) { throw CurlError("down"); });
  // The one-thread pool must still work after both the task's exception and the one thrown by
  // ReportTaskError.
  EXPECT_TRUE(Accepts(*pool, service_));
  pool->Stop();

  EXPECT_THROW(Await(std::move(failed)), CurlError);
  EXPECT_THAT(
      reported_.Entries(),
      ElementsAre(
          "<error code:5001>: internal error during PushTask_block_invoke: curl error: down"));
  EXPECT_THAT(log_.Lines(LogLevel::kError),
              ElementsAre(HasSubstr("WorkerThreadPool[test]::reportErr")));
}

TEST_F(WorkerThreadPoolTest, AThreadThatThePlatformRefusesFailsTheTaskButNotTheCaller) {
  const auto pool = StartedPool(1);
  std::future<void> refused;
  {
    // Limited to this push, so that the pool can get its thread later, for Accepts.
    const test::NoRoomForThreads no_room;
    refused = pool->PushTask(service_, DoNothing);
  }
  EXPECT_THROW(Await(std::move(refused)), std::system_error);
  EXPECT_THAT(log_.Lines(LogLevel::kError), ElementsAre(HasSubstr("unable to queue a task")));
  EXPECT_TRUE(Accepts(*pool, service_));
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, DestructionWithoutStopRunsQueuedTasksCancelledAndInOrder) {
  auto pool = StartedPool(1);
  std::vector<int> ended;
  std::atomic<bool> helper_ended = false;
  for (int i = 0; i < 3; ++i) {
    pool->PushTask(service_, [&, i](const ContextPtr& ctx) {
      // ended needs no lock, because one pool thread runs the tasks in turn. Task 0 holds that
      // thread until it is cancelled, so 1 and 2 are still queued when the pool is destroyed.
      if (AwaitCancellation(ctx)) ended.push_back(i);
    });
  }
  pool->PushThread(service_, [&](const ContextPtr& ctx) { helper_ended = AwaitCancellation(ctx); });

  ::testing::internal::CaptureStderr();
  pool.reset();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("(name=\"orvane_test\") was not stopped before destruction"));
  EXPECT_THAT(ended, ElementsAre(0, 1, 2));
  EXPECT_TRUE(helper_ended);
}

TEST_F(WorkerThreadPoolTest, PoolThatWasNeverStartedStops) {
  const auto pool = CreateWorkerThread(&log_, nullptr);
  pool->Stop();
  EXPECT_TRUE(pool->IsStopped());
}

TEST_F(WorkerThreadPoolTest, HelperThreadsAreCancelledOrStoppedOneByOne) {
  const auto pool = StartedPool(1);
  test::Journal<std::string> ended;
  const auto start = [&](const std::string& name) {
    return pool->PushThread(service_, [&ended, name](const ContextPtr& ctx) {
      if (AwaitCancellation(ctx)) ended.Add(name);
      // Ends each helper with an exception, which must not escape its thread and end the process.
      throw std::runtime_error("expected by the test");
    });
  };
  const std::thread::id stopped = start("stopped");
  const std::thread::id canceled = start("canceled");

  // The first stop waits for the thread and forgets its id, so the second finds nothing.
  EXPECT_TRUE(pool->StopHelperThread(stopped));
  EXPECT_FALSE(pool->StopHelperThread(stopped));
  EXPECT_THAT(ended.Entries(), ElementsAre("stopped"));
  pool->CancelHelperThread(canceled);
  EXPECT_THAT(ended.Await(2), ElementsAre("stopped", "canceled"));
  pool->Stop();
}

TEST_F(WorkerThreadPoolTest, NewHelperIsNotMistakenForAStoppedOneWithTheSameId) {
  const auto pool = StartedPool(1);
  // Holds back the task that is to join the first helper until the second one runs.
  test::Event second_started;
  pool->PushTask(service_, [&](const ContextPtr&) { second_started.Await(); });
  pool->StopHelperThread(pool->PushThread(service_, DoNothing));
  const std::thread::id second = pool->PushThread(service_, AwaitCancellation);
  second_started.Set();

  // With one pool thread, this returns after the held-back task has run. The second helper must
  // still be registered then, which the stop below shows.
  EXPECT_TRUE(Accepts(*pool, service_));
  EXPECT_TRUE(pool->StopHelperThread(second));
  pool->Stop();
}

}  // namespace
}  // namespace orvane
