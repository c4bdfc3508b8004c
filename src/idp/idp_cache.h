#pragma once

#include <cstddef>
#include <functional>
#include <gsl/util>
#include <memory>
#include <mutex>
#include <optional>

#include "core/condition_variable_any.h"
#include "core/context.h"
#include "core/exceptions.h"
#include "storage/lru_cache.h"

namespace orvane::idp_internal {

// How many keys a cache keeps besides those in use. The domains come from remote identities, which
// may name any number of them.
inline constexpr size_t kIdpCacheCapacity = 256;

// Fetches the value of each key once, however many ask for it at a time, and keeps it while it is
// among the last kIdpCacheCapacity keys asked for. A failure is kept too, so that a meeting full of
// one organisation's users does not wait out that organisation's outage once for each of them. A
// key that falls out is fetched again when it is next asked for. Thread-safe. Keys that others
// choose, such as domains, want `Buckets` to hash them under the process's key.
template <typename K, typename V, typename Buckets = std::hash<K>>
class IdpCache {
 public:
  using key_type = K;
  using hasher = Buckets;
  using key_equal = std::equal_to<K>;
  using Result = ErrorOrResult<V>;
  using Create = std::function<Result(const ContextPtr&)>;

  // With `retry_errors` a failure that was kept is fetched again. Throws ContextCanceledException,
  // which says nothing about the key and is never kept.
  Result GetForKey(const ContextPtr& ctx, const K& key, const Create& create, bool retry_errors) {
    ctx->ThrowOnCanceled();
    // Held until the end, so that the entry stays in the cache meanwhile.
    const std::shared_ptr<Entry> held = entryFor(key);
    Entry& entry = *held;
    entry.lock(ctx);
    const auto release = gsl::finally([&entry] { entry.unlock(); });
    if (!entry.value || (retry_errors && entry.value->IsError())) {
      // A caller may be cancelled just as the entry comes free, and must not fetch then: its fetch
      // would go out to the network for nobody.
      ctx->ThrowOnCanceled();
      entry.value = fetch(ctx, create);
    }
    return *entry.value;
  }

  // How many keys are kept.
  size_t size() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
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

  std::shared_ptr<Entry> entryFor(const K& key) {
    const std::lock_guard lock(mutex_);
    if (std::shared_ptr<Entry> found = entries_.Get(key, kUnused)) return found;
    auto entry = std::make_shared<Entry>();
    entries_.Put(key, entry, kUnused);
    return entry;
  }

  // Entries are dropped for room only, never for their age.
  static constexpr typename LruCache<K, Entry, Buckets>::Time kUnused{};

  mutable std::mutex mutex_;  // Never held during a fetch or a wait.
  // An entry that a caller holds, fetching or waiting for it, stays: dropped, the key's next caller
  // would fetch beside that one. Copies are made only under `mutex_`, so a count of one cannot be a
  // copy on its way.
  LruCache<K, Entry, Buckets> entries_{
      kIdpCacheCapacity, [](const std::shared_ptr<Entry>& entry) { return entry.use_count() > 1; }};
};

}  // namespace orvane::idp_internal
