/*
 * Checks the queue's promises where threads matter: serial order, concurrent jobs that block on a
 * later one, and destruction from inside a job. Waits on other threads are mostly bounded by
 * kLimit, so that a broken queue tends to fail rather than hang.
 */
#include "platform/dispatch_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <vector>

namespace orvane {
namespace {

using Kind = DispatchQueue::Kind;
constexpr auto kQuality = DispatchQueue::QualityOfService::kDefault;
constexpr std::chrono::seconds kLimit{30};

TEST(DispatchQueue, SerialQueueKeepsTheOrderAcrossChangesOfThread) {
  DispatchQueue queue("test", Kind::kSerial, DispatchQueue::QualityOfService::kBackground);
  std::vector<int> ran;
  for (int i = 0; i < 1000; ++i) {
    queue.Async([&ran, i] { ran.push_back(i); });
    // Drain ends the queue's threads, so each hundred jobs begins on a new one. The last call, at
    // i = 999, also makes `ran` complete before it is read.
    if (i % 100 == 99) queue.Drain();
  }
  std::vector<int> expected(1000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
}

TEST(DispatchQueue, ConcurrentJobsMayAllWaitForTheLastOne) {
  std::promise<void> last_ran;
  const std::shared_future<void> gate = last_ran.get_future();
  std::atomic<int> released = 0;
  DispatchQueue queue("test", Kind::kConcurrent, kQuality);
  for (int i = 0; i < 50; ++i) {
    queue.Async([&, gate] { released += gate.wait_for(kLimit) == std::future_status::ready; });
  }
  queue.Async([&] { last_ran.set_value(); });
  queue.Drain();
  EXPECT_EQ(released, 50);
}

TEST(DispatchQueue, JobMayDestroyItsOwnQueue) {
  auto queue = std::make_unique<DispatchQueue>("test", Kind::kSerial, kQuality);
  std::promise<void> both_queued;
  // Shared with the job, because the test may return while set_value is still finishing on the
  // queue's thread.
  const auto later_job_had_run = std::make_shared<std::promise<bool>>();
  bool later_job_ran = false;
  queue->Async([&, later_job_had_run] {
    both_queued.get_future().wait();
    // The destructor drains, so the later job runs here, nested in this one.
    queue.reset();
    later_job_had_run->set_value(later_job_ran);
  });
  queue->Async([&] { later_job_ran = true; });
  auto outcome = later_job_had_run->get_future();
  both_queued.set_value();
  ASSERT_EQ(outcome.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
}

}  // namespace
}  // namespace orvane
