#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "orvane/main_thread_runner.h"

namespace orvane {

class IAppCommon;
struct ml_async;
struct ml_loop;

// In both runners, what a closure throws ends up in its future.
class MainThreadRunnerBase : public IMainThreadRunner {
 public:
  bool OnSameThread() override { return std::this_thread::get_id() == thread_id_.load(); }

  // RunOnMainThread for a caller that drops the future: what `fn` throws is dropped too. Posting
  // and refusing are as there.
  virtual void Post(std::function<void()> fn);

 protected:
  void setThreadID() { thread_id_ = std::this_thread::get_id(); }

 private:
  std::atomic<std::thread::id> thread_id_;
};

// Posts through IAppCommon::RunOnMainThread. The constructing thread is the main thread.
class AppCommonMainThreadRunner : public MainThreadRunnerBase {
 public:
  explicit AppCommonMainThreadRunner(IAppCommon* app);

  std::future<void> RunOnMainThread(const std::function<void()>& fn) override;

 private:
  IAppCommon* const app_;
};

// Posts to an event loop. Closures that have not run when it is
// destroyed never do, and their promises break.
class LooperMainThreadRunner : public MainThreadRunnerBase {
 public:
  enum class Typ {
    kHost = 0,  // The constructing thread is the main thread, and the host pumps it.
    kIO = 1,    // The main thread is whichever calls RunLoop.
  };

  explicit LooperMainThreadRunner(Typ typ = Typ::kHost);
  LooperMainThreadRunner(const LooperMainThreadRunner&) = delete;
  LooperMainThreadRunner& operator=(const LooperMainThreadRunner&) = delete;
  ~LooperMainThreadRunner() override;

  std::future<void> RunOnMainThread(const std::function<void()>& fn) override;
  // Makes no future: fulfilling a promise costs a system call.
  void Post(std::function<void()> fn) override;

  // For kIO only. RunLoop returns after StopLoop, which any thread may call.
  void RunLoop();
  void StopLoop();

 private:
  const Typ typ_;
  ml_loop* const loop_;
  // Each closure is a task of its own post, so the loop's queue is the list of pending closures.
  ml_async* const handle_;
};

}  // namespace orvane
