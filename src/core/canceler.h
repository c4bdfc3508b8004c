// Cooperative cancellation.

#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <gsl/pointers>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane {

class CancelCallback;

// Holds at most one signal.
class BinarySemaphore {
 public:
  void Signal();
  void Wait();
  bool TryWait();

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool has_signal_ = false;
};

// A flag that is set once and for good. Thread-safe.
class Canceler {
 public:
  // Without the lock: set under it, and read on every wait and every step of a load.
  bool IsCanceled() const { return canceled_.load(); }

  // The first call runs the registered callbacks on the calling thread, newest first, with no lock
  // held. What they throw is dropped.
  void Cancel();

 private:
  friend class CancelCallback;

  // False if the flag was already set; the callback has then been run.
  bool AddCancelCallback(CancelCallback* callback);
  // False if Cancel has taken the callback: it is running or has run.
  bool RemoveCancelCallback(CancelCallback* callback);

  std::mutex mutex_;
  // Set once, under `mutex_`, so that a callback being added either runs at once or is found by
  // Cancel.
  std::atomic<bool> canceled_ = false;
  std::vector<CancelCallback*> callbacks_;
};

using CancelerPtr = gsl::not_null<std::shared_ptr<Canceler>>;

// Runs a function, at most once, if a Canceler fires while this object lives.
//
// If the canceler has already fired, the constructor runs the function. The destructor waits for a
// run on another thread to end, even once the canceler is gone, so the function must not wait for
// the thread that destroys it. The function may destroy its own CancelCallback, and may let go of
// the canceler.
class CancelCallback {
 public:
  CancelCallback(const CancelerPtr& canceler, std::function<void()> function);
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

 private:
  friend class Canceler;

  // Called by Cancel, under its lock, as it takes this callback to run it.
  void markTaken();
  void runForCancel() noexcept;
  // For the destructor of a callback that Cancel has taken.
  void awaitRun();

  // Set only if the callback was registered.
  std::weak_ptr<Canceler> canceler_;
  std::function<void()> function_;
  // Written before `taken_` is set, and read only after it is found set. The canceler may be gone
  // by the time the destructor looks, so whether a run has begun is kept here.
  std::thread::id running_thread_;
  std::atomic<bool> taken_ = false;
  BinarySemaphore finished_;
  // Points into the frame of runForCancel while the function runs.
  bool* destroyed_while_running_ = nullptr;
};

}  // namespace orvane
