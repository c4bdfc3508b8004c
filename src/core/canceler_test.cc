/*
 * Exercises cancellation from both sides: the callbacks that a Canceler runs, and the waits that
 * it must wake. The callback tests cover order, exceptions, and destruction during a run, by the
 * callback itself or by another thread. Those on destruction run twice, since a callback that
 * drops the last reference to its canceler leaves the destructor only its own state to go by.
 * Events, not sleeps, bring the threads into position.
 */
#include "core/canceler.h"

#include <gmock/gmock.h>

#include <future>
#include <optional>

#include "core/async_value.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/waiting.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Canceler, RunsEachCallbackOnceNewestFirstWhateverTheyThrow) {
  const CancelerPtr canceler = std::make_shared<Canceler>();
  std::string ran;
  const CancelCallback a(canceler, [&] { ran += "a"; });
  std::optional<CancelCallback> gone(std::in_place, canceler, [&] { ran += "-"; });
  auto b = std::make_unique<CancelCallback>(canceler, [&] { ran += "b", throw 42; });
  const CancelCallback c(canceler, [&] { ran += "c", throw std::runtime_error("failed"); });
  // Destroyed before the cancel, so it is unregistered and its "-" must not appear.
  gone.reset();

  canceler->Cancel();
  // Finds the flag already set and runs nothing.
  canceler->Cancel();
  EXPECT_EQ(ran, "cba");
  // Another thread waits for the callback's end, which its exception must not have hidden.
  test::Await(std::async(std::launch::async, [&] { b.reset(); }));

  // The canceler has fired, so the constructor runs the function itself.
  const CancelCallback late(canceler, [&] { ran += "!"; });
  EXPECT_EQ(ran, "cba!");
}

// Also once it has let go of the canceler, which then no longer knows about the run.
TEST(Canceler, CallbackMayDestroyItself) {
  for (const bool lets_go_of_canceler : {false, true}) {
    SCOPED_TRACE(lets_go_of_canceler ? "canceler let go" : "canceler kept");
    std::shared_ptr<Canceler> canceler = std::make_shared<Canceler>();
    Canceler* const raw = canceler.get();
    std::unique_ptr<CancelCallback> callback;
    callback = std::make_unique<CancelCallback>(canceler, [&] {
      // The callback holds only a weak reference, so this destroys the canceler while its Cancel
      // is still on the stack. Cancel must not touch its members after the last callback returns.
      if (lets_go_of_canceler) canceler.reset();
      // Runs the destructor inside the run it would normally wait for. Waiting here would
      // deadlock, so it has to recognise its own thread.
      callback.reset();
    });
    raw->Cancel();
    EXPECT_EQ(callback, nullptr);
  }
}

// The destroying thread cannot ask the canceler whether the run is under way once the callback
// has let go of it.
TEST(Canceler, DestroyingARunningCallbackWaitsForItsEnd) {
  for (const bool lets_go_of_canceler : {false, true}) {
    SCOPED_TRACE(lets_go_of_canceler ? "canceler let go" : "canceler kept");
    std::shared_ptr<Canceler> canceler = std::make_shared<Canceler>();
    Canceler* const raw = canceler.get();
    test::Event entered, may_end;
    auto callback = std::make_unique<CancelCallback>(canceler, [&] {
      // Before `entered` is set, so that the destroying thread is certain to find the canceler
      // gone.
      if (lets_go_of_canceler) canceler.reset();
      entered.Set();
      may_end.Await();
    });
    // NOLINTNEXTLINE(bugprone-unused-local-non-trivial-variable): its end waits for the cancel
    const auto canceling = std::async(std::launch::async, [raw] { raw->Cancel(); });
    // Without this the destructor might come before the cancel, unregister the callback and have
    // nothing to wait for.
    entered.Await();
    auto destroying = std::async(std::launch::async, [&] { callback.reset(); });
    // A slow machine cannot make this fail: the destructor cannot finish before `may_end` is set,
    // however late it starts.
    EXPECT_EQ(destroying.wait_for(20ms), std::future_status::timeout);
    may_end.Set();
    test::Await(std::move(destroying));
  }
}

TEST(Canceler, WakesEveryKindOfWait) {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::NONE);
  const CancelerPtr canceler = ctx->GetCanceler();
  const auto in_an_hour = std::chrono::steady_clock::now() + 1h;
  test::FakeClock fake_clock;
  ConditionVariableAny cv;
  std::mutex mutex;
  const AsyncValue<int> value(g_systemClock, false);

  using Lock = std::unique_lock<std::mutex>;
  using Predicate = std::function<bool()>;
  const std::function<bool(Lock&, const Predicate&)> waits[] = {
      [&](Lock& lock, const Predicate& p) { return cv.wait(lock, canceler, p); },
      [&](Lock& lock, const Predicate& p) { return cv.waitCancelable(lock, ctx, in_an_hour, p); },
      [&](Lock& lock, const Predicate& p) {
        return g_systemClock->cond_wait_until(cv, lock, canceler, UtcTime::max(), p);
      },
      [&](Lock& lock, const Predicate& p) {
        return fake_clock.cond_wait_until(cv, lock, canceler, fake_clock.UTCnow() + 1h, p);
      },
  };
  std::vector<std::future<void>> waiters;
  const auto start = [&](auto wait) { waiters.push_back(std::async(std::launch::async, wait)); };
  // These three do not report that they are waiting. If the cancel comes before the wait, the
  // outcome must be the same.
  start([&] { EXPECT_THROW(SleepOrThrowOnCanceled(ctx, 1h), ContextCanceledException); });
  start([&] { EXPECT_THROW(value.WaitForResolveAndGet(ctx), ContextCanceledException); });
  // With a timeout, a cancelled wait is expected to surface as the timeout error, long before the
  // hour is up.
  start([&] { EXPECT_THROW(value.WaitForResolveAndGet(ctx, 1h), AsyncValueTimeoutError); });
  test::Event waiting[std::size(waits)];
  for (size_t i = 0; i < std::size(waits); ++i) {
    start([&, i] {
      Lock lock(mutex);
      // The predicate reports that the wait has begun and then yields false, so only the cancel
      // can end the wait in time, with false as its result.
      EXPECT_FALSE(waits[i](lock, [&] { return waiting[i].Set(), false; }));
      // The canceler has fired by now, yet a predicate that holds still wins over it.
      EXPECT_TRUE(waits[i](lock, [] { return true; }));
    });
    waiting[i].Await();
  }

  ctx->Cancel();
  for (std::future<void>& waiter : waiters) test::Await(std::move(waiter));
}

}  // namespace
}  // namespace orvane
