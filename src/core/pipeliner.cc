/*
 * Feeds jobs to a thread pool, bounds how many are in flight and keeps the first failure for the
 * next wait. Run assigns a slot in jobs_ under the mutex; runJob takes the same mutex at its end
 * to record the outcome and wake whoever is blocked. A wait sets waiting_, which makes Run throw,
 * until resetLocked opens the next round. The pool is held by reference and must outlive the
 * pipeline.
 */
#include "core/pipeliner.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "core/worker_thread_pool.h"

namespace orvane {

// max_in_flight must be at least 1, or Run blocks until cancellation.
Pipeliner::Pipeliner(const ContextPtr& ctx, gsl::not_null<WorkerThreadPool*> pool,
                     size_t max_in_flight)
    : ctx_(ctx), pool_(*pool), max_in_flight_(max_in_flight) {}

Pipeliner::~Pipeliner() {
  try {
    // With jobs in flight, a timeout of zero expires at once and so cancels and joins them. They
    // use this object, so it must not go away earlier.
    WaitFor(std::chrono::milliseconds::zero());
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // Whoever wants the outcome calls Wait.
  }
}

void Pipeliner::Run(ContextFunction function) {
  Lock lock(mutex_);
  wake_up_.wait(lock, ctx_->GetCanceler(),
                [this] { return in_flight_ < max_in_flight_ || first_error_; });
  // Tested after blocking, because a wait may have begun while the lock was released.
  if (waiting_) throw WaitingException();
  if (first_error_ || ctx_->IsCanceled()) return;

  // The job carries an index and not a pointer, since push_back may move the elements.
  const size_t slot = freeSlotLocked();
  Job job{Context::NewWorkerThreadContext(ctx_)};
  job.ctx->AddLogTag("PL");
  job.future = pool_.PushTask(job.ctx, [this, ctx = job.ctx, slot, function = std::move(function)](
                                           const ContextPtr&) { runJob(ctx, slot, function); });
  // A job cannot end while the lock is held, so a future that is ready holds the pool's refusal.
  if (job.future.wait_for(std::chrono::seconds::zero()) == std::future_status::ready) {
    // Rethrows the refusal; nothing has been counted or stored yet.
    return job.future.get();
  }

  ++in_flight_;
  if (slot < jobs_.size()) {
    jobs_[slot] = std::move(job);
  } else {
    jobs_.push_back(std::move(job));
  }
}

size_t Pipeliner::freeSlotLocked() {
  const auto finished = std::ranges::find_if(jobs_, &Job::done);
  // done is set shortly before the task returns, so its future is awaited before the slot is
  // reused. Without a finished job the result is jobs_.size(), and Run appends.
  if (finished != jobs_.end()) finished->future.wait();
  return finished - jobs_.begin();
}

void Pipeliner::runJob(const ContextPtr& ctx, size_t slot, const ContextFunction& function) {
  std::exception_ptr error;
  try {
    function(ctx);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  // Later failures stay in the local variable and are dropped.
  if (!first_error_) std::swap(first_error_, error);
  --in_flight_;
  jobs_[slot].done = true;
  wake_up_.notify_all();
}

void Pipeliner::Wait() {
  Lock lock(mutex_);
  checkAndSetWaitingLocked();
  wake_up_.wait(lock, ctx_->GetCanceler(), [this] { return isSettledLocked(); });
  waitInnerLocked(lock);
}

void Pipeliner::WaitFor(std::chrono::milliseconds timeout) {
  Lock lock(mutex_);
  checkAndSetWaitingLocked();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A timeout is stored like a job's failure and takes the same cancelling path. With nothing in
  // flight even zero passes.
  if (!wake_up_.waitCancelable(lock, ctx_, deadline, [this] { return isSettledLocked(); })) {
    first_error_ = std::make_exception_ptr(ContextCanceledException());
  }
  waitInnerLocked(lock);
}

void Pipeliner::checkAndSetWaitingLocked() {
  if (std::exchange(waiting_, true)) throw WaitingException();
}

void Pipeliner::waitInnerLocked(Lock& lock) {
  // Jobs that Run dropped on cancellation left no error behind, so it is reported here; a real
  // failure takes precedence.
  if (!first_error_ && ctx_->IsCanceled()) {
    first_error_ = std::make_exception_ptr(ContextCanceledException());
  }
  const std::exception_ptr error = first_error_;

  // While waiting_ is set, nothing changes in jobs_ but the done flags.
  lock.unlock();
  if (error) {
    for (Job& job : jobs_) job.ctx->Cancel();
  }
  // runJob needs mutex_ to finish, so waiting with the lock held would deadlock.
  for (Job& job : jobs_) job.future.wait();
  lock.lock();

  // Precedes the rethrow so that the pipeline is usable after a failure too.
  resetLocked();
  if (error) std::rethrow_exception(error);
}

void Pipeliner::resetLocked() {
  first_error_ = nullptr;
  jobs_.clear();
  waiting_ = false;
}

}  // namespace orvane
