#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace orvane {

// Runs jobs on threads of its own, starting them in the order of submission. Threads are started on
// demand and end after idling for a while, so a quiet queue costs nothing. Thread-safe.
class DispatchQueue {
 private:
  class State;

 public:
  enum class Kind {
    // One job at a time.
    kSerial,
    // No job waits for a thread, so jobs may block on later jobs of the same queue.
    kConcurrent,
  };

  enum class QualityOfService { kDefault, kBackground };

  // The threads are named after `label`.
  DispatchQueue(std::string label, Kind kind, QualityOfService quality);
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;
  // Drains the queue.
  ~DispatchQueue();

  // Wakes a thread for a job that AsyncWakingLater queued. It holds what the queue's threads share,
  // so it may be called after the DispatchQueue has gone.
  class Wakeup {
   public:
    void operator()() const;

   private:
    friend class DispatchQueue;
    explicit Wakeup(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
  };

  // `job` must not throw. Throws std::system_error, and queues nothing, if the queue has no thread
  // and cannot start one.
  void Async(std::function<void()> job);
  // Async, but no sleeping thread is woken for `job` until the Wakeup is called: for a caller that
  // holds a lock which the job takes first. Call it once that lock is let go.
  [[nodiscard]] Wakeup AsyncWakingLater(std::function<void()> job);

  // Returns when every job has run and been destroyed, and the threads have ended. Called from a
  // job (which happens when that job owns the queue), it waits for all the others.
  void Drain();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvane
