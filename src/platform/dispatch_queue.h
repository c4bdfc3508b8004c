#pragma once

#include <functional>
#include <memory>
#include <string>

namespace orvane {

// Runs jobs on threads of its own, starting them in the order of submission. Threads are started on
// demand and end after idling for a while, so a quiet queue costs nothing. Thread-safe.
class DispatchQueue {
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

  // `job` must not throw. Throws std::system_error, and queues nothing, if the queue has no thread
  // and cannot start one.
  void Async(std::function<void()> job);

  // Returns when every job has run and been destroyed, and the threads have ended. Called from a
  // job (which happens when that job owns the queue), it waits for all the others.
  void Drain();

 private:
  class State;

  std::shared_ptr<State> state_;
};

}  // namespace orvane
