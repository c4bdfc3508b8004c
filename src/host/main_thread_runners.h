#pragma once

#include <atomic>
#include <deque>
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

  // For kIO only. RunLoop returns after StopLoop, which any thread may call.
  void RunLoop();
  void StopLoop();

 private:
  static void runPosted(ml_async* handle);

  const Typ typ_;
  ml_loop* const loop_;
  // Posted once for each pending closure; each delivery runs the oldest. Both are guarded by the
  // lock of all looper runners.
  ml_async* const handle_;
  std::deque<std::packaged_task<void()>> pending_;
};

}  // namespace orvane
