#pragma once

#include <memory>
#include <string>
#include <thread>

#include "core/context.h"

namespace orvane {

// A dedicated thread that runs one function under a worker context of its own. Destroying it
// cancels that context and joins the thread.
class CancelableThread {
 public:
  explicit CancelableThread(SourceApplication source_app) : source_app_(source_app) {}
  CancelableThread(CancelableThread&&) = default;
  ~CancelableThread();

  // Starts the thread; at most once. An exception from `function` is written to standard error
  // under `name`.
  std::thread::id SetThread(const ContextPtr& ctx, std::string name, ContextFunction function);

  void Cancel();
  // Called by the thread itself, it lets the thread go.
  void Join();

  SourceApplication source_app() const { return source_app_; }
  // Null until SetThread.
  const std::shared_ptr<Context>& context() const { return ctx_; }

 private:
  std::shared_ptr<Context> ctx_;
  std::thread thread_;
  SourceApplication source_app_;
};

}  // namespace orvane
