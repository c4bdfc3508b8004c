/*
 * Runs pipelines on a real pool and checks the bound, nesting, failure, timeout, cancellation and
 * refusal. Jobs that end only by cancellation add to a shared counter, and reading it right after
 * a wait or a destructor shows that the jobs were both cancelled and waited for.
 */
#include "core/pipeliner.h"

#include <gmock/gmock.h>

#include <atomic>

#include "core/exceptions.h"
#include "core/worker_thread_pool.h"
#include "testing/runtime/waiting.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The destructor stops the pool in its body, while canceled_ and the other members still exist.
// One test stops the pool itself, hence the check. ctx_ is the parent of the pipelines made
// directly in the tests, so cancelling it stops them.
class PipelinerTest : public ::testing::Test {
 protected:
  PipelinerTest() { pool_->Start(ctx_, "test"); }
  ~PipelinerTest() override {
    if (!pool_->IsStopped()) pool_->Stop();
  }

  // A job that ends only by cancellation.
  ContextFunction Endless() {
    return [this](const ContextPtr& ctx) { canceled_ += test::AwaitCancellation(ctx); };
  }

  const ContextPtr ctx_ = Context::NewWorkerThreadContext(SourceApplication::NONE);
  const std::unique_ptr<WorkerThreadPool> pool_ = CreateWorkerThreadPool(nullptr, nullptr, 15);
  std::atomic<int> canceled_ = 0;
};

TEST_F(PipelinerTest, RunBlocksAtTheBound) {
  Pipeliner pipeline(ctx_, pool_.get(), 2);
  test::Event may_end;
  std::atomic<int> ended = 0;
  const auto job = [&](const ContextPtr&) { may_end.Await(), ++ended; };
  pipeline.Run(job);
  pipeline.Run(job);
  // The third Run is expected to block, so it gets a thread of its own; a timeout below means it
  // is still blocked.
  auto third = std::async(std::launch::async, [&] { pipeline.Run(job); });
  EXPECT_EQ(third.wait_for(20ms), std::future_status::timeout);
  may_end.Set();
  test::Await(std::move(third));
  pipeline.Wait();
  EXPECT_EQ(ended, 3);
}

TEST_F(PipelinerTest, MoreTasksThanThreadsMayEachWaitForAPipelineOnTheirOwnPool) {
  test::Journal<int> started;
  std::atomic<int> inner_jobs = 0;
  std::vector<std::future<void>> tasks;
  tasks.reserve(40);
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(pool_->PushTask(ctx_, [&, i](const ContextPtr& ctx) {
      started.Add(i);
      // Holds each outer task until all 40 have started, so that they are all unfinished when the
      // pipelines need the same pool.
      started.Await(40);
      Pipeliner pipeline(ctx, pool_.get(), 2);
      for (int j = 0; j < 5; ++j) pipeline.Run([&](const ContextPtr&) { ++inner_jobs; });
      pipeline.Wait();
    }));
  }
  for (std::future<void>& task : tasks) test::Await(std::move(task));
  // 40 tasks with 5 jobs each.
  EXPECT_EQ(inner_jobs, 200);
}

TEST_F(PipelinerTest, FirstFailureCancelsTheRestAndLeavesThePipelineUsable) {
  Pipeliner pipeline(ctx_, pool_.get(), 2);
  // This job throws as well once it is cancelled, but later than the CurlError, which must remain
  // the one reported.
  pipeline.Run([&](const ContextPtr& ctx) { Endless()(ctx), ctx->ThrowOnCanceled(); });
  pipeline.Run([](const ContextPtr&) { throw CurlError("first"); });
  // Whether it first blocks at the bound or not, this Run finds the stored failure and drops its
  // job.
  pipeline.Run([](const ContextPtr&) { ADD_FAILURE() << "ran after a failure"; });
  EXPECT_THROW(pipeline.Wait(), CurlError);
  EXPECT_EQ(canceled_, 1);

  std::string tags;
  // The plain string needs no lock, as it is read only after Wait has joined the job.
  pipeline.Run([&](const ContextPtr& ctx) { tags = ctx->LogTags(); });
  pipeline.Wait();
  EXPECT_THAT(tags, ::testing::StartsWith("PL="));
}

TEST_F(PipelinerTest, TimeoutDestructionAndCancellationEndTheJobsInFlight) {
  Pipeliner pipeline(ctx_, pool_.get(), 2);
  // An empty pipeline is settled, so a timeout of zero does not throw.
  pipeline.WaitFor(0ms);
  pipeline.Run(Endless());
  EXPECT_THROW(pipeline.WaitFor(1ms), ContextCanceledException);
  EXPECT_EQ(canceled_, 1);

  // The temporary is destroyed at the end of this statement, and its destructor must end the job.
  Pipeliner(ctx_, pool_.get(), 2).Run(Endless());
  EXPECT_EQ(canceled_, 2);

  pipeline.Run(Endless());
  // Cancelling the parent ends this job and the one before it, which takes the count from 2 to 4.
  pipeline.Run([&](const ContextPtr& ctx) { ctx_->Cancel(), Endless()(ctx); });
  pipeline.Run([](const ContextPtr&) { ADD_FAILURE() << "ran after cancellation"; });
  EXPECT_THROW(pipeline.Wait(), ContextCanceledException);
  EXPECT_EQ(canceled_, 4);
}

TEST_F(PipelinerTest, RunIsRefusedDuringAWaitAndByAStoppedPool) {
  Pipeliner pipeline(ctx_, pool_.get(), 2);
  // The job resumes when the timeout cancels it. The waiting thread is still joining it then, so
  // waiting_ is set and Run must throw.
  pipeline.Run([&](const ContextPtr& ctx) {
    Endless()(ctx);
    EXPECT_THROW(pipeline.Run(Endless()), Pipeliner::WaitingException);
  });
  EXPECT_THROW(pipeline.WaitFor(0ms), ContextCanceledException);

  pool_->Stop();
  EXPECT_THROW(pipeline.Run(Endless()), std::runtime_error);
  // The refused job was never counted, so there is nothing to wait for or report.
  pipeline.Wait();
}

}  // namespace
}  // namespace orvane
