// Where a test host puts its callbacks. Any thread may add; the main thread awaits.

#pragma once

#include <algorithm>
#include <any>
#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/errors.h"
#include "testing/host/pump.h"

namespace orvane::test {

// Unprompted notices of one kind, in order.
template <typename T>
class Recorder {
 public:
  explicit Recorder(std::string name = "a notice") : name_(std::move(name)) {}

  void Add(T notice) {
    const std::lock_guard lock(mutex_);
    notices_.push_back(std::move(notice));
  }

  // All so far, whether or not Next has returned them.
  std::vector<T> All() const {
    const std::lock_guard lock(mutex_);
    return notices_;
  }
  size_t size() const {
    const std::lock_guard lock(mutex_);
    return notices_.size();
  }
  bool empty() const { return size() == 0; }

  // Pumps until there is one that it has not returned before.
  T Next() {
    PumpUntil([this] { return size() > read_; }, name_);
    const std::lock_guard lock(mutex_);
    return notices_[read_++];
  }

  void Clear() {
    const std::lock_guard lock(mutex_);
    notices_.clear();
    read_ = 0;
  }

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::vector<T> notices_;
  size_t read_ = 0;
};

// Answers of any type, found again by request id and type. Several may share both; they are taken
// in order.
class Answers {
 public:
  std::string NewRequestId() { return "request-" + std::to_string(++last_id_); }

  template <typename T>
  void Put(const std::string& request_id, const T& answer) {
    const std::lock_guard lock(mutex_);
    waiting_.emplace_back(request_id, answer);
  }

  // Does not pump.
  template <typename T>
  std::optional<T> TryTake(const std::string& request_id) {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(waiting_, [&](const auto& entry) {
      return entry.first == request_id && entry.second.type() == typeid(T);
    });
    if (found == waiting_.end()) return std::nullopt;
    std::optional<T> answer(std::any_cast<T>(std::move(found->second)));
    waiting_.erase(found);
    return answer;
  }

  // Pumps until it is there. `T` must be exactly the type that was Put.
  template <typename T>
  T Take(const std::string& request_id) {
    std::optional<T> answer;
    PumpUntil([&] { return (answer = TryTake<T>(request_id)).has_value(); },
              "an answer of that type to " + request_id);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): PumpUntil returns once it is set
    return *std::move(answer);
  }

  // Makes a call under a new request id and awaits its ErrorOrResult:
  //   answers.Ask<bool>([&](const std::string& id) { service->DeviceIsProvisioned(id); })
  template <typename T = std::nullptr_t, typename E = ErrorDesc, typename Call>
  ErrorOrResult<T, E> Ask(const Call& call) {
    const std::string request_id = NewRequestId();
    call(request_id);
    return Take<ErrorOrResult<T, E>>(request_id);
  }

  // How many nobody has taken.
  size_t size() const {
    const std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  std::atomic<int> last_id_ = 0;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, std::any>> waiting_;
};

}  // namespace orvane::test
