#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace orvane {

// A bounded map to shared values that drops the least recently used key when it outgrows its
// capacity. A value that was handed out stays valid after its key is dropped.
//
// A value for which the owner's `pinned` predicate holds is never dropped, neither for room nor for
// being idle: its key keeps naming it, whoever asks. So the cache exceeds its capacity only by
// pinned values, and only while they stay pinned: each Put and EvictIdle drops unpinned keys, least
// recently used first, until it is back within its capacity. What bounds the memory beyond the
// capacity is what bounds the values that the owner pins at one time.
//
// Times come from the owner's monotonic clock. Not thread-safe: the owner locks, and the predicate
// is called with that lock held. Keys that others choose want `Buckets` to hash under the process's
// key.
template <typename Key, typename Value, typename Buckets = std::hash<Key>>
class LruCache {
 public:
  using key_type = Key;
  using hasher = Buckets;
  using key_equal = std::equal_to<Key>;
  using Time = std::chrono::nanoseconds;
  using Pinned = std::function<bool(const std::shared_ptr<Value>&)>;

  explicit LruCache(
      size_t capacity, Pinned pinned = [](const auto&) { return false; })
      : capacity_(capacity), pinned_(std::move(pinned)) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The key's value, or null. A hit counts as a use.
  std::shared_ptr<Value> Get(const Key& key, Time now) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    touch(found->second, now);
    return found->second->value;
  }

  // Inserts or replaces. A cache beyond its capacity then drops unpinned keys, least recently used
  // first; the key just put is among them only if every other one is pinned.
  void Put(const Key& key, std::shared_ptr<Value> value, Time now) {
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->value = std::move(value);
      touch(found->second, now);
    } else {
      entries_.push_front({key, std::move(value), now});
      index_.emplace(key, entries_.begin());
    }
    shrink();
  }

  void Erase(const Key& key) {
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
  }

  // Drops the keys that were last used more than `max_idle` ago. A pinned one counts as used now
  // instead. Then shrinks back to the capacity, as Put does.
  void EvictIdle(Time now, Time max_idle) {
    while (!entries_.empty() && entries_.back().last_use < now - max_idle) {
      const Position oldest = std::prev(entries_.end());
      if (pinned_(std::as_const(oldest->value))) {
        touch(oldest, now);
      } else {
        erase(oldest);
      }
    }
    shrink();
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Key key;
    std::shared_ptr<Value> value;
    Time last_use;
  };
  using Position = typename std::list<Entry>::iterator;

  void touch(Position entry, Time now) {
    entry->last_use = now;
    entries_.splice(entries_.begin(), entries_, entry);
  }

  void erase(Position entry) {
    index_.erase(entry->key);
    entries_.erase(entry);
  }

  // Costs one step for each pinned key passed over, besides those dropped.
  void shrink() {
    auto entry = entries_.end();
    while (size() > capacity_ && entry != entries_.begin()) {
      const Position older = std::prev(entry);
      if (pinned_(std::as_const(older->value))) {
        entry = older;
      } else {
        erase(older);
      }
    }
  }

  const size_t capacity_;
  const Pinned pinned_;
  std::list<Entry> entries_;  // Most recently used first.
  std::unordered_map<Key, Position, Buckets> index_;
};

}  // namespace orvane
