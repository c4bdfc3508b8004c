#pragma once

#include <functional>
#include <future>

namespace orvane {

// The way onto the host's main thread. An entry object takes the thread that calls Init and posts
// to its event loop (orvane/event_loop.h) through a runner of this kind. The entry objects made by
// these headers take no runner from the host, so a host pumps that loop. Both operations are called
// from any thread.
class IMainThreadRunner {
 public:
  virtual ~IMainThreadRunner() = default;

  // Runs `fn` once on the main thread, later and never from inside this call. The future becomes
  // ready after it has run; the library may drop it at once.
  virtual std::future<void> RunOnMainThread(const std::function<void()>& fn) = 0;

  virtual bool OnSameThread() = 0;

  // Not for the main thread itself, which would wait for ever.
  void RunOnMainThreadSync(const std::function<void()>& fn) { RunOnMainThread(fn).get(); }
};

}  // namespace orvane
