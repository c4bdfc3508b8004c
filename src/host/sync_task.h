#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "host/manager.h"
#include "host/task.h"

namespace orvane {

// How long a worker waits for the main thread, and the error that it gets afterwards.
struct SyncWait {
  std::string_view name;
  InternalErrorExtendedCode timeout_code = InternalErrorExtendedCode::kMainThreadTaskTimeout;
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

namespace detail {
// Calls `wait_for` with short durations until it answers true.
void WaitForMainThread(const ContextPtr& ctx, const SyncWait& wait,
                       const std::function<bool(std::chrono::milliseconds)>& wait_for);
}  // namespace detail

// A task that asks the host a question for a caller who waits for the answer.
template <typename Result, typename Base>
class SyncTask : public Base {
 public:
  using Base::Base;

  // Runs the task at once for a main-thread context, and otherwise pushes it and blocks. Throws
  // what the task threw, the Manager's refusal, ContextCanceledException or the time-out. A task
  // that was given up on still runs, so it must not refer to the caller's stack.
  static Result Await(Manager& manager, const ContextPtr& ctx, std::shared_ptr<SyncTask> task,
                      const SyncWait& wait) {
    std::future<Result> answer = task->promise_.emplace().get_future();
    manager.PushOrRunTask(ctx, task);
    // Should the Manager drop the task, that breaks the promise and ends the wait.
    task.reset();
    detail::WaitForMainThread(ctx, wait, [&answer](std::chrono::milliseconds slice) {
      return answer.wait_for(slice) == std::future_status::ready;
    });
    return answer.get();
  }

  Task::FollowUps Run(const TaskInput& input) final {
    if (!promise_) {
      Answer(input);
      return {};
    }
    try {
      promise_->set_value(Answer(input));
    } catch (...) {
      failed_ = true;
      promise_->set_exception(std::current_exception());
    }
    return {};
  }

  // The waiter may still be handling the exception, which it shares with the promise.
  bool DelayDeallocate() override { return failed_; }

 private:
  virtual Result Answer(const TaskInput& input) = 0;

  std::optional<std::promise<Result>> promise_;  // Empty when pushed with nobody waiting.
  bool failed_ = false;
};

}  // namespace orvane
