/*
 * Runs a function on a thread of its own under a new worker context, and stops it by cancelling
 * that context and then joining.
 */
#include "core/cancelable_thread.h"

#include <utility>

#include "core/exceptions.h"
#include "core/logging.h"

namespace orvane {

CancelableThread::~CancelableThread() {
  // Before the join, which would otherwise wait for a function that ends only when cancelled.
  Cancel();
  Join();
}

std::thread::id CancelableThread::SetThread(const ContextPtr& ctx, std::string name,
                                            ContextFunction function) {
  ctx_ = Context::NewWorkerThreadContext(ctx);
  // The thread holds its own reference to the context, so it can outlive this object once
  // detached.
  thread_ = std::thread([ctx = ctx_, name = std::move(name), function = std::move(function)] {
    const auto report = [&](std::string_view text) {
      StdErrLogger::WriteLine(StrCat("orvane: UNEXPECTED EXCEPTION in thread ", name, ": ", text));
    };
    // An exception that left the thread's function would end the process.
    try {
      function(ctx);
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report(current_exception_type().second);
    }
  });
  return thread_.get_id();
}

void CancelableThread::Cancel() {
  if (ctx_) ctx_->Cancel();
}

void CancelableThread::Join() {
  // A thread cannot join itself. Once detached it is no longer joinable, so the next line does
  // nothing.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane
