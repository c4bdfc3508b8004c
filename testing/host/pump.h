// Being the host's main thread. All entry objects of a thread share one queue, so pumping serves
// every test host in the process at once.

#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "testing/runtime/waiting.h"

namespace orvane::test {

class TimedOut : public std::runtime_error {
 public:
  explicit TimedOut(const std::string& what) : runtime_error("timed out waiting for " + what) {}
};

// Pumps until `done` holds, which any thread may bring about. Throws TimedOut, naming `what`.
void PumpUntil(const std::function<bool()>& done, const std::string& what = "a condition",
               std::chrono::milliseconds limit = kWaitLimit);

// Pumps until nothing is waiting. Workers may post more a moment later.
void PumpPending();

// Runs a function on a thread of its own, for code that blocks until the main thread has acted.
template <typename Result>
class Job {
 public:
  template <typename Function>
  explicit Job(Function function) : result_(std::async(std::launch::async, std::move(function))) {}

  // The function may use the caller's variables, so it has to end first. A hang is fatal here.
  ~Job() {
    if (result_.valid()) wait();
  }

  // Also once Get has returned.
  bool IsDone() const {
    return !result_.valid() ||
           result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Pumps until the function has ended, then returns or throws what it did. Call it once.
  Result Get() {
    wait();
    return result_.get();
  }

 private:
  void wait() const {
    PumpUntil([this] { return IsDone(); }, "a job");
  }

  std::future<Result> result_;
};

template <typename Function>
Job(Function) -> Job<std::invoke_result_t<Function>>;

template <typename Function>
auto OnWorker(Function function) {
  return Job(std::move(function)).Get();
}

}  // namespace orvane::test
