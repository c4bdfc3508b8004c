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
  while (!callbacks_.empty()) {
    CancelCallback* const callback = callbacks_.back();
    callbacks_.pop_back();
    callback->markTaken();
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

bool Canceler::RemoveCancelCallback(CancelCallback* callback) {
  const std::lock_guard lock(mutex_);
  return std::erase(callbacks_, callback) > 0;
}

CancelCallback::CancelCallback(const CancelerPtr& canceler, std::function<void()> function)
    : canceler_(canceler.get()), function_(std::move(function)) {
  // Once registered, the function may run and destroy this object at any moment.
  if (!canceler->AddCancelCallback(this)) canceler_.reset();
}

CancelCallback::~CancelCallback() {
  if (const auto canceler = canceler_.lock()) {
    if (canceler->RemoveCancelCallback(this)) return;
  }
  // A canceler that is gone may still be running this callback: its last callback may let go of
  // it. One that was never taken will not run any more.
  if (taken_.load(std::memory_order_acquire)) awaitRun();
}

void CancelCallback::markTaken() {
  running_thread_ = std::this_thread::get_id();
  taken_.store(true, std::memory_order_release);
}

void CancelCallback::awaitRun() {
  if (running_thread_ != std::this_thread::get_id()) {
    finished_.Wait();
  } else if (destroyed_while_running_ != nullptr) {
    // Destroyed by its own function, or by what that calls: the run must not touch it again.
    *destroyed_while_running_ = true;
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
