#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "host/task_input.h"
#include "orvane/logging.h"

namespace orvane {

class MeetingTask;

// One piece of work for the host's main thread. It is made on any thread, owns copies of all that
// it passes to the host, and is run at most once by a Manager.
class Task {
 public:
  using FollowUps = std::vector<std::unique_ptr<Task>>;

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual ~Task() = default;

  // What it returns is queued behind the tasks already waiting. What it throws is reported to the
  // host.
  virtual FollowUps Run(const TaskInput& input) = 0;

  // Follows a Run from the queue that did not throw.
  virtual void AfterRun();

  virtual std::string Name() const = 0;

  // Whether it still runs when the Manager shuts down with it in the queue.
  virtual bool IsFlushable() const { return false; }

  // Whether an escrowee's Manager accepts it.
  virtual bool isAllowedInOneshotMode() const { return false; }

  // Whether the Manager should keep it for a while after Run.
  virtual bool DelayDeallocate() { return false; }

  // Itself if it is a meeting's task. Cheaper than a dynamic_cast, which the Manager would pay
  // twice for every task.
  virtual const MeetingTask* AsMeetingTask() const { return nullptr; }

  std::string Printf() const { return Name(); }

  // The task keeps a main-thread clone. The Manager sets it before Run.
  void SetCtx(const ContextPtr& ctx);
  ContextPtr GetCtx() const;

  // Call before pushing. Ready after AfterRun; a broken promise if the task is dropped or throws
  // and nobody else keeps it alive.
  std::future<void> SetupOnTaskHandled();

  // Straight to the host, whatever the level: "<text> trace=..." and "<text>: <detail> trace=...".
  void log_str(const std::string& text, const TaskInput& input, LogLevel level) const;
  void log_task(const std::string& text, const TaskInput& input, const std::string& detail,
                LogLevel level) const;

 protected:
  // For a task that picks its host by source application and meets one that it does not serve.
  [[noreturn]] void throwUnexpectedSourceApp(std::string_view where) const;

 private:
  std::optional<std::promise<void>> on_handled_;
  std::shared_ptr<Context> ctx_;
};

// A string literal as a template argument.
template <size_t N>
struct TaskName {
  constexpr TaskName(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  char text[N];
};

enum TaskFlags : unsigned { kNoTaskFlags = 0, kFlushable = 1 << 0, kAllowedInOneshot = 1 << 1 };

// Answers the questions about a task that are constant for its class.
template <TaskName kName, unsigned kFlags = kNoTaskFlags, typename Base = Task>
class NamedTask : public Base {
 public:
  using Base::Base;

  std::string Name() const override { return kName.text; }
  bool IsFlushable() const override { return (kFlags & kFlushable) != 0; }
  bool isAllowedInOneshotMode() const override { return (kFlags & kAllowedInOneshot) != 0; }
};

}  // namespace orvane
