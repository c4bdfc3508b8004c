#pragma once

#include <functional>
#include <gsl/util>
#include <map>
#include <mutex>
#include <optional>

#include "core/condition_variable_any.h"
#include "core/context.h"
#include "core/exceptions.h"

namespace orvane::idp_internal {

// Fetches the value of each key once, however many ask for it at a time, and keeps it for good. A
// failure is kept too, so that a meeting full of one organisation's users does not wait out that
// organisation's outage once for each of them. Thread-safe.
template <typename K, typename V>
class IdpCache {
 public:
  using Result = ErrorOrResult<V>;
  using Create = std::function<Result(const ContextPtr&)>;

  // With `retry_errors` a failure that was kept is fetched again. Throws ContextCanceledException,
  // which says nothing about the key and is never kept.
  Result GetForKey(const ContextPtr& ctx, const K& key, const Create& create, bool retry_errors) {
    ctx->ThrowOnCanceled();
    Entry& entry = entryFor(key);
    entry.lock(ctx);
    const auto release = gsl::finally([&entry] { entry.unlock(); });
    if (!entry.value || (retry_errors && entry.value->IsError())) entry.value = fetch(ctx, create);
    return *entry.value;
  }

 private:
  // A lock whose wait can be cancelled, and the value that it guards.
  class Entry {
   public:
    void lock(const ContextPtr& ctx) {
      std::unique_lock lock(mutex_);
      if (!cv_.wait(lock, ctx->GetCanceler(), [this] { return !busy_; })) {
        throw ContextCanceledException();
      }
      busy_ = true;
    }

    void unlock() {
      const std::lock_guard lock(mutex_);
      busy_ = false;
      // All, as the one that is woken may be about to give up.
      cv_.notify_all();
    }

    std::optional<Result> value;

   private:
    std::mutex mutex_;
    ConditionVariableAny cv_;
    bool busy_ = false;
  };

  static Result fetch(const ContextPtr& ctx, const Create& create) {
    Result result = create(ctx);
    // By the context, not by the error: a cancellation may come back wrapped in another failure.
    if (result.IsError()) ctx->ThrowOnCanceled();
    return result;
  }

  Entry& entryFor(const K& key) {
    const std::lock_guard lock(mutex_);
    return entries_[key];
  }

  std::mutex mutex_;            // Never held during a fetch or a wait.
  std::map<K, Entry> entries_;  // None is ever removed.
};

}  // namespace orvane::idp_internal
