// For objects that their owner tears down once nobody uses them.

#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace orvane {

template <typename T>
class UseCountedPtr;

// Thread-safe. The counts free nothing: the owner looks at them, under the same lock under which it
// hands out handles.
class UseCounted {
 public:
  virtual ~UseCounted() = default;

  // Open decryption sessions keep the object in use between calls. Negative for closed ones.
  void AddSessions(int32_t count) {
    const std::lock_guard lock(mutex_);
    sessions_ += count;
  }

  bool IsIdle() const {
    const std::lock_guard lock(mutex_);
    return uses_ + sessions_ == 0;
  }

 private:
  template <typename T>
  friend class UseCountedPtr;

  void addUses(int32_t count) {
    const std::lock_guard lock(mutex_);
    uses_ += count;
  }

  mutable std::mutex mutex_;
  int32_t uses_ = 0;
  int32_t sessions_ = 0;
};

// A handle, possibly empty, that counts as one use of a `T`, which derives from UseCounted. It does
// not own the object and must not outlive it.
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
