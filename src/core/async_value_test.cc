/*
 * Exercises the one-shot slot with real waiting threads on a fake clock, so timeouts elapse only
 * when a test advances it. The fixture's slot refuses waits on the main thread, which is why the
 * helper waits through std::async.
 */
#include "core/async_value.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/waiting.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ThrowsError;

class AsyncValueTest : public ::testing::Test {
 protected:
  std::future<int> WaitOnAnotherThread(std::optional<std::chrono::nanoseconds> timeout) {
    return std::async(std::launch::async,
                      [this, timeout] { return value_.WaitForResolveAndGet(ctx_, timeout); });
  }

  const ContextPtr ctx_ = Context::NewWorkerThreadContext(SourceApplication::NONE);
  test::FakeClock clock_;
  AsyncValue<int> value_{&clock_, /*refuse_main_thread_waits=*/true};
};

TEST_F(AsyncValueTest, FirstOutcomeReachesEveryWaiterThatHasTimeLeft) {
  auto unlimited = WaitOnAnotherThread(std::nullopt);
  auto patient = WaitOnAnotherThread(1h);
  auto impatient = WaitOnAnotherThread(1s);
  // The deadline is computed when a wait begins. A 1s wait that began after the Advance would end
  // at 2s and not time out.
  ASSERT_TRUE(clock_.AwaitWaiter(1s));
  clock_.Advance(1s);
  EXPECT_THROW(test::Await(std::move(impatient)), AsyncValueTimeoutError);
  EXPECT_FALSE(value_.IsResolved());

  value_.Resolve(7);
  // The refused Reject leaves the stored 7 untouched, as both remaining waiters show.
  EXPECT_THAT([&] { value_.Reject(std::make_exception_ptr(1)); },
              ThrowsError(1, ExtCode::kAsyncValueAlreadyResolved));
  EXPECT_EQ(test::Await(std::move(unlimited)), 7);
  EXPECT_EQ(test::Await(std::move(patient)), 7);
  // The thread check comes before the look at the slot, so even a resolved value is refused here.
  EXPECT_THAT([&] { value_.WaitForResolveAndGet(ctx_->CloneToMain()); },
              ThrowsError(1, ExtCode::kAsyncValueOnMainThread));
}

TEST_F(AsyncValueTest, CancellationWinsOverAValueButNotOverAnError) {
  AsyncValue<int> rejected(&clock_, false);
  rejected.Reject(std::make_exception_ptr(CurlError("down")));
  value_.Resolve(7);
  EXPECT_TRUE(value_.HasValue(ctx_) && !value_.HasError(ctx_));

  ctx_->Cancel();
  EXPECT_TRUE(!value_.HasValue(ctx_) && value_.HasError(ctx_));
  EXPECT_THROW(value_.WaitForResolveAndGet(ctx_), ContextCanceledException);
  EXPECT_THROW(rejected.WaitForResolveAndGet(ctx_), CurlError);
}

}  // namespace
}  // namespace orvane
