#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "host/manager.h"

namespace orvane::test {

// A Manager without a main thread, for testing a component below the entry objects: whoever pushes
// a task runs the queue, one thread at a time. It does not enforce one-shot mode.
class TestManager : public Manager {
 public:
  using Manager::Manager;

  // When off, tasks wait for ExecuteQueue.
  void SetImmediateDrain(bool immediate) { immediate_ = immediate; }

  void PushTask(const ContextPtr& ctx, const std::shared_ptr<Task>& task) override {
    task->SetCtx(ctx);
    enqueue(task);
    if (immediate_) ExecuteQueue(Context::NewMainThreadContext(SourceApplication::NONE), false);
  }

  bool ExecuteQueue(const ContextPtr& ctx, bool flush) override {
    const std::lock_guard lock(main_thread_);
    return Manager::ExecuteQueue(ctx, flush);
  }

  void Shutdown(const ContextPtr& ctx) override {
    const std::lock_guard lock(main_thread_);
    Manager::Shutdown(ctx);
  }

 private:
  std::atomic<bool> immediate_ = true;
  std::recursive_mutex main_thread_;
};

}  // namespace orvane::test
