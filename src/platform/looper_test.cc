/*
 * Exercises the event loops mostly through handles whose data points at a std::function, so that a
 * test can post lambdas and read back the values they append to `ran_`. A host loop delivers when
 * the test pumps its own thread, an IO loop while the test runs it, and a fiber on a second
 * thread, which the test must wait for before it reads `ran_`. Each test releases its own loops;
 * the fixture frees the handles left over afterwards, which works because a handle keeps its
 * loop's memory alive.
 */
#include "platform/looper.h"

#include <gmock/gmock.h>

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <stdexcept>
#include <thread>

#include "orvane/event_loop.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class Looper : public ::testing::Test {
 protected:
  ~Looper() override {
    for (ml_async* async : handles_) ml_async_free(async);
  }

  ml_async* Post(ml_loop* loop, std::function<void()> function) {
    ml_async* const async = ml_async_create(loop, [](ml_async* self) {
      (*static_cast<std::function<void()>*>(ml_async_get_data(self)))();
    });
    // The handle keeps this address, and a std::list never moves its elements when later posts add
    // more.
    ml_async_set_data(async, &functions_.emplace_back(std::move(function)));
    handles_.push_back(async);
    ml_async_post(async);
    return async;
  }

  ml_async* PostRecord(ml_loop* loop, int value) {
    return Post(loop, [this, value] { ran_.push_back(value); });
  }

  void Free(ml_async* async) {
    // Off the list first, or the destructor would free the handle a second time. Its function
    // stays in `functions_`, since it may be the one now running.
    handles_.remove(async);
    ml_async_free(async);
  }

  std::vector<int> ran_;

 private:
  std::list<std::function<void()>> functions_;
  std::list<ml_async*> handles_;
};

TEST_F(Looper, LoopsOfOneThreadShareAQueueThatOnlyThatThreadPumps) {
  ml_loop* const first = ml_loop_create(ML_LOOP_HOST);
  ml_loop* const second = ml_loop_create(ML_LOOP_HOST);
  EXPECT_FALSE(WaitForEvents(0ms));

  std::thread poster([&] {
    PostRecord(first, 1);
    PostRecord(second, 2);
    Post(first, [&] {
      EXPECT_EQ(ml_loop_current(), first);
      PostRecord(second, 3);
    });
    // The poster's own queue is empty; the three posts went to the queue of the thread that
    // created the loops.
    EXPECT_EQ(PumpEvents(), 0u);
  });
  EXPECT_TRUE(WaitForEvents(30s));
  // The fixture's lists have no lock, so the poster must be done before callbacks touch them.
  poster.join();

  // A pump stops at the posts queued when it began. The third callback posts a fourth, which is
  // left for the next call.
  EXPECT_EQ(PumpEvents(), 3u);
  EXPECT_THAT(ran_, ElementsAre(1, 2));
  EXPECT_EQ(PumpEvents(), 1u);
  EXPECT_THAT(ran_, ElementsAre(1, 2, 3));
  EXPECT_EQ(ml_loop_current(), nullptr);
  ml_loop_release(first);
  ml_loop_release(second);
}

TEST_F(Looper, FreedHandlesAndReleasedLoopsDeliverNothing) {
  ml_loop* const kept = ml_loop_create(ML_LOOP_HOST);
  ml_loop* const released = ml_loop_create(ML_LOOP_HOST);
  ml_async* self_releasing = nullptr;
  Free(PostRecord(kept, 1));
  // The lambda reads `self_releasing` by reference, and it is assigned by the time the pump runs
  // the lambda.
  self_releasing = Post(released, [&] {
    Free(self_releasing);
    ml_loop_release(released);
  });
  PostRecord(released, 2);
  PostRecord(kept, 3);
  PumpEvents();
  EXPECT_THAT(ran_, ElementsAre(3));
  ml_loop_release(kept);
}

TEST_F(Looper, ThrowingCallbackLeavesTheRestForTheNextPump) {
  ml_loop* const loop = ml_loop_create(ML_LOOP_HOST);
  Post(loop, [] { throw std::runtime_error("failed"); });
  PostRecord(loop, 1);
  // The throwing post has already left the queue, so the next pump starts with the one behind it.
  EXPECT_THROW(PumpEvents(), std::runtime_error);
  PumpEvents();
  EXPECT_THAT(ran_, ElementsAre(1));
  ml_loop_release(loop);
}

// Runs `then` when the last copy of it goes: a task that is dropped unrun does so too.
class OnDestroy {
 public:
  explicit OnDestroy(std::function<void()> then) : then_(std::make_shared<Call>(std::move(then))) {}

 private:
  struct Call {
    std::function<void()> then;
    ~Call() { then(); }
  };
  // std::function needs a copyable callable, so copies share one Call and `then` runs once.
  std::shared_ptr<Call> then_;
};

TEST_F(Looper, TasksRunInTheirTurnAndThoseNeverRunAreDestroyedOutsideTheLock) {
  ml_loop* const loop = ml_loop_create(ML_LOOP_HOST);
  ml_async* const tasks = ml_async_create(loop, nullptr);
  PostRecord(loop, 1);
  ml_async_post_task(tasks, [this] { ran_.push_back(2); });
  ml_async_post_task(tasks, [] { throw std::runtime_error("dropped"); });
  PostRecord(loop, 3);
  ml_async_post_task(tasks, {});
  // Two records and two tasks, the throwing one included; the empty task was never queued.
  EXPECT_EQ(PumpEvents(), 4u);
  EXPECT_THAT(ran_, ElementsAre(1, 2, 3));

  // A dropped task may post again, to the same queue: its lock is free by then.
  for (const bool free_handle : {true, false}) {
    ml_loop* const doomed = ml_loop_create(ML_LOOP_HOST);
    ml_async* const handle = ml_async_create(doomed, nullptr);
    // `doomed` and `loop` share this thread's queue, so destroying the guard under the lock would
    // deadlock in PostRecord. The 4 is never recorded.
    ml_async_post_task(handle, [this, guard = OnDestroy([this, loop] { PostRecord(loop, 5); })] {
      ran_.push_back(4);
    });
    if (free_handle) ml_async_free(handle);
    ml_loop_release(doomed);
    if (!free_handle) ml_async_free(handle);
    EXPECT_EQ(PumpEvents(), 1u);
  }
  EXPECT_THAT(ran_, ElementsAre(1, 2, 3, 5, 5));
  ml_async_free(tasks);
  ml_loop_release(loop);
}

TEST_F(Looper, IoLoopRunsOnlyBetweenRunAndStop) {
  ml_loop* const loop = ml_loop_create(ML_LOOP_IO);
  PostRecord(loop, 1);
  // The stop request is checked before the next post is taken, so 2 stays queued until the release
  // drops it.
  Post(loop, [&] { ml_loop_stop(loop, 0); });
  PostRecord(loop, 2);
  EXPECT_EQ(PumpEvents(), 0u);
  ml_loop_run(loop);
  EXPECT_THAT(ran_, ElementsAre(1));
  ml_loop_release(loop);
}

TEST_F(Looper, FiberRunsPostsInOrderOnItsOwnThreadAndOutlivesAnException) {
  ml_loop* const fiber = ml_fiber_create(ML_LOOP_FIBER);
  std::promise<void> gate;
  Post(fiber, [&, poster = std::this_thread::get_id()] {
    EXPECT_NE(std::this_thread::get_id(), poster);
    // Bounded, so that a test that fails early cannot hang the fiber for good.
    gate.get_future().wait_for(30s);
    throw std::runtime_error("expected by the test");
  });
  PostRecord(fiber, 1);
  PostRecord(fiber, 2);
  // The first callback is still held at the gate, with two posts behind it.
  EXPECT_FALSE(ml_fiber_wait(fiber, 1));
  gate.set_value();
  EXPECT_TRUE(ml_fiber_wait(fiber, ML_WAIT_FOREVER));
  EXPECT_THAT(ran_, ElementsAre(1, 2));
  ml_loop_release(fiber);
}

}  // namespace
}  // namespace orvane
