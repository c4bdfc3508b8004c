// Waiting for other threads, always with a limit, so that a hang is a failure.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/condition_variable_any.h"
#include "core/context.h"

namespace orvane::test {

// Generous, since it only ever runs out in a test that fails.
inline constexpr std::chrono::seconds kWaitLimit{30};

// What other threads have done, in order.
template <typename T>
class Journal {
 public:
  void Add(T entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    grown_.notify_all();
  }

  std::vector<T> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

  // Waits until `done(entries)` holds; false if the limit comes first.
  template <typename Predicate>
  bool AwaitThat(const Predicate& done) const {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, kWaitLimit, [&] { return done(entries_); });
  }

  // The entries, as soon as there are at least `count`. Throws if the limit comes first.
  std::vector<T> Await(size_t count) const {
    if (!AwaitThat([&](const std::vector<T>& entries) { return entries.size() >= count; })) {
      throw std::runtime_error("timed out waiting for another thread");
    }
    return Entries();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<T> entries_;
};

// Something that happens once.
class Event {
 public:
  void Set() { journal_.Add(true); }
  // Throws if the limit comes first.
  void Await() const { journal_.Await(1); }

 private:
  Journal<bool> journal_;
};

// The future's outcome. Throws std::logic_error if the limit comes first.
template <typename T>
T Await(std::future<T> future) {
  if (future.wait_for(kWaitLimit) != std::future_status::ready) {
    throw std::logic_error("timed out waiting for a future");
  }
  return future.get();
}

// Whether the context is cancelled before the limit.
inline bool AwaitCancellation(const ContextPtr& ctx) {
  SleepUntilOrCanceled(ctx->GetCanceler(), std::chrono::steady_clock::now() + kWaitLimit);
  return ctx->IsCanceled();
}

}  // namespace orvane::test
