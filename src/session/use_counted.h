// For objects that their owner tears down once nobody uses them.

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace orvane {

template <typename T>
class UseCountedPtr;

// Thread-safe. The counts free nothing: the owner looks at them, under the same lock under which it
// hands out handles. Uses and sessions end on any thread, so an owner that does not want to wait
// for its next look asks to be told when the object becomes idle.
class UseCounted {
 public:
  virtual ~UseCounted() = default;

  // `notice` is called each time the last use or session ends, on the thread that ends it, after
  // the count's lock. That thread may hold locks of its own, so `notice` must neither block nor
  // take one, nor throw. Set it before the first handle is made.
  void NotifyWhenIdle(std::function<void()> notice) { idle_notice_ = std::move(notice); }

  // Open decryption sessions keep the object in use between calls. Negative for closed ones.
  void AddSessions(int32_t count) { add(sessions_, count); }

  bool IsIdle() const {
    const std::lock_guard lock(mutex_);
    return uses_ + sessions_ == 0;
  }

 private:
  template <typename T>
  friend class UseCountedPtr;

  void addUses(int32_t count) { add(uses_, count); }

  // Once the lock is released, the owner may find the object idle and free it: the notice is
  // copied under the lock, and the object is not touched after it.
  void add(int32_t& counter, int32_t count) {
    std::function<void()> notice;
    {
      const std::lock_guard lock(mutex_);
      const bool was_used = uses_ + sessions_ != 0;
      counter += count;
      if (was_used && uses_ + sessions_ == 0) notice = idle_notice_;
    }
    if (notice) notice();
  }

  mutable std::mutex mutex_;
  int32_t uses_ = 0;
  int32_t sessions_ = 0;
  std::function<void()> idle_notice_;
};

// A handle, possibly empty, that counts as one use of a `T`, which derives from UseCounted. It does
// not own the object and must not outlive it: the object's idle notice runs in its destructor.
template <typename T>
class UseCountedPtr {
 public:
  UseCountedPtr() = default;
  explicit UseCountedPtr(T* object) : object_(object) { addUses(1); }
  UseCountedPtr(const UseCountedPtr& other) : UseCountedPtr(other.object_) {}
  UseCountedPtr(UseCountedPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  UseCountedPtr& operator=(UseCountedPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~UseCountedPtr() { addUses(-1); }

  void reset() { *this = UseCountedPtr(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void addUses(int32_t count) {
    if (UseCounted* counted = object_) counted->addUses(count);
  }

  T* object_ = nullptr;
};

}  // namespace orvane
