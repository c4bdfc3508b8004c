#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <gsl/pointers>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/condition_variable_any.h"
#include "core/context.h"

namespace orvane {

class WorkerThreadPool;

// Runs a stream of jobs on a pool, a bounded number at a time, and keeps the first failure. Meant
// for one submitting thread. After a wait, however that ended, it can be used again.
class Pipeliner {
 public:
  // Run or a second wait was called during a wait.
  class WaitingException : public std::runtime_error {
   public:
    WaitingException() : std::runtime_error("Pipeliner job Run while in Wait") {}
  };

  // Cancelling `ctx` stops the pipeline.
  Pipeliner(const ContextPtr& ctx, gsl::not_null<WorkerThreadPool*> pool, size_t max_in_flight);
  // Cancels the jobs in flight and waits for them.
  ~Pipeliner();

  // Blocks while the bound is reached. Drops the job if an earlier one has failed or the pipeline
  // is cancelled, which the next wait reports. Throws if the pool refuses it.
  void Run(ContextFunction function);

  // Returns when every job has ended. On a failure it cancels the other jobs, waits for them and
  // rethrows. Cancellation and running out of time are a ContextCanceledException.
  void Wait();
  void WaitFor(std::chrono::milliseconds timeout);

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct Job {
    ContextPtr ctx;
    std::future<void> future;
    bool done = false;
  };

  size_t freeSlotLocked();
  void runJob(const ContextPtr& ctx, size_t slot, const ContextFunction& function);
  bool isSettledLocked() const { return in_flight_ == 0 || first_error_; }
  void checkAndSetWaitingLocked();
  void waitInnerLocked(Lock& lock);
  void resetLocked();

  const ContextPtr ctx_;
  WorkerThreadPool& pool_;
  const size_t max_in_flight_;

  std::mutex mutex_;
  ConditionVariableAny wake_up_;
  std::exception_ptr first_error_;
  size_t in_flight_ = 0;
  std::vector<Job> jobs_;
  bool waiting_ = false;
};

}  // namespace orvane
