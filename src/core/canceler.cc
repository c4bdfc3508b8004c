#include "core/canceler.h"

#include <utility>

namespace orvane {

void BinarySemaphore::Signal() {
  std::lock_guard lock(mutex_);
  has_signal_ = true;
  signalled_.notify_one();
}

void BinarySemaphore::Wait() {
  std::unique_lock lock(mutex_);
  signalled_.wait(lock, [this] { return has_signal_; });
  has_signal_ = false;
}

bool BinarySemaphore::TryWait() {
  std::lock_guard lock(mutex_);
  return std::exchange(has_signal_, false);
}

void Canceler::Cancel() {
  std::unique_lock lock(mutex_);
  if (canceled_.exchange(true)) return;
  canceling_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    CancelCallback* const callback = callbacks_.back();
    callbacks_.pop_back();
    const bool last = callbacks_.empty();
    lock.unlock();
    callback->runForCancel();
    // The last callback may have let go of this canceler.
    if (last) return;
    lock.lock();
  }
}

bool Canceler::AddCancelCallback(CancelCallback* callback) {
  std::unique_lock lock(mutex_);
  if (canceled_) {
    lock.unlock();
    callback->function_();
    return false;
  }
  callbacks_.push_back(callback);
  return true;
}

void Canceler::RemoveCancelCallback(CancelCallback* callback) {
  std::unique_lock lock(mutex_);
  if (std::erase(callbacks_, callback) > 0) return;

  // Cancel has taken the callback: it is running or has run.
  const bool on_canceling_thread = canceling_thread_ == std::this_thread::get_id();
  lock.unlock();
  if (!on_canceling_thread) {
    callback->finished_.Wait();
  } else if (callback->destroyed_while_running_ != nullptr) {
    *callback->destroyed_while_running_ = true;
  }
}

CancelCallback::CancelCallback(const CancelerPtr& canceler, std::function<void()> function)
    : canceler_(canceler.get()), function_(std::move(function)) {
  // Once registered, the function may run and destroy this object at any moment.
  if (!canceler->AddCancelCallback(this)) canceler_.reset();
}

CancelCallback::~CancelCallback() {
  if (const auto canceler = canceler_.lock()) {
    canceler->RemoveCancelCallback(this);
  } else {
    // The function may have run on another thread. Finding the canceler gone does not order that
    // run before this destruction; the semaphore does.
    finished_.TryWait();
  }
}

void CancelCallback::runForCancel() noexcept {
  bool destroyed = false;
  destroyed_while_running_ = &destroyed;
  try {
    // Moved out, so that the function outlives a destruction of this object that it causes.
    std::exchange(function_, nullptr)();
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // The other callbacks still have to run, and a destructor may be waiting for this one.
  }
  if (destroyed) return;
  destroyed_while_running_ = nullptr;
  finished_.Signal();
}

}  // namespace orvane
