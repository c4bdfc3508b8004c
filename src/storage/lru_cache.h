#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace orvane {

// A bounded map to shared values that drops the least recently used key when it outgrows its
// capacity. A value that was handed out stays valid after its key is dropped.
//
// Times come from the owner's monotonic clock. Not thread-safe: the owner locks.
template <typename Key, typename Value>
class LruCache {
 public:
  using Time = std::chrono::nanoseconds;

  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The key's value, or null. A hit counts as a use.
  std::shared_ptr<Value> Get(const Key& key, Time now) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    touch(found->second, now);
    return found->second->value;
  }

  // Inserts or replaces. A full cache drops its least recently used key, idle or not.
  void Put(const Key& key, std::shared_ptr<Value> value, Time now) {
    if (const auto found = index_.find(key); found != index_.end()) {
      found->second->value = std::move(value);
      touch(found->second, now);
      return;
    }
    entries_.push_front({key, std::move(value), now});
    index_.emplace(key, entries_.begin());
    if (size() > capacity_) erase(std::prev(entries_.end()));
  }

  void Erase(const Key& key) {
    if (const auto found = index_.find(key); found != index_.end()) erase(found->second);
  }

  // Drops the keys that were last used more than `max_idle` ago. One whose value is still
  // `in_use(const std::shared_ptr<Value>&)` counts as used now instead.
  template <typename Predicate>
  void EvictIdle(Time now, Time max_idle, Predicate in_use) {
    while (!entries_.empty() && entries_.back().last_use < now - max_idle) {
      const Position oldest = std::prev(entries_.end());
      if (in_use(std::as_const(oldest->value))) {
        touch(oldest, now);
      } else {
        erase(oldest);
      }
    }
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

  const size_t capacity_;
  std::list<Entry> entries_;  // Most recently used first.
  std::unordered_map<Key, Position> index_;
};

}  // namespace orvane
