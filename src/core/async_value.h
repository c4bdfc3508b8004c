// A slot that one producer fills once, while workers wait for it.

#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/condition_variable_any.h"
#include "core/context.h"
#include "core/exceptions.h"

namespace orvane {

// The value of an AsyncValue that only signals.
struct Empty {};

template <typename T>
class AsyncValueReader {
 public:
  virtual ~AsyncValueReader() = default;

  // Whether there is a value or an error.
  virtual bool IsResolved() const = 0;
  // To a cancelled context there is no value, and always an error.
  virtual bool HasValue(const ContextPtr& ctx) const = 0;
  virtual bool HasError(const ContextPtr& ctx) const = 0;

  // Waits for the value, which lives as long as this object. An error wins over cancellation, and
  // cancellation over a value. A wait with a timeout that ends unresolved, even by cancellation,
  // throws AsyncValueTimeoutError.
  virtual const T& WaitForResolveAndGet(
      const ContextPtr& ctx,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const = 0;
};

template <typename T>
class AsyncValueWriter {
 public:
  virtual ~AsyncValueWriter() = default;

  // Only the first of these calls counts; a later one throws InternalError.
  virtual void Resolve(T value) = 0;
  virtual void Reject(std::exception_ptr error) = 0;
};

// Thread-safe. A producer that goes away leaves the waiters to their timeouts and cancelers.
template <typename T>
class AsyncValue : public AsyncValueReader<T>, public AsyncValueWriter<T> {
 public:
  AsyncValue(IClock* clock, bool refuse_main_thread_waits)
      : clock_(clock), refuse_main_thread_waits_(refuse_main_thread_waits) {}

  bool IsResolved() const override {
    std::lock_guard lock(mutex_);
    return isResolvedLocked();
  }

  bool HasValue(const ContextPtr& ctx) const override {
    std::lock_guard lock(mutex_);
    return !ctx->IsCanceled() && value_.has_value();
  }

  bool HasError(const ContextPtr& ctx) const override {
    std::lock_guard lock(mutex_);
    return ctx->IsCanceled() || error_;
  }

  const T& WaitForResolveAndGet(
      const ContextPtr& ctx,
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt) const override {
    if (!timeout) return waitForResolveAndGetWithDeadline(ctx, std::nullopt);
    return waitForResolveAndGetWithDeadline(ctx, clock_->UTCnow() + *timeout);
  }

  const T& waitForResolveAndGetWithDeadline(const ContextPtr& ctx,
                                            std::optional<UtcTime> deadline) const {
    if (refuse_main_thread_waits_ && ctx->IsMainThread()) {
      OV_THROW_INTERNAL(kGeneric, kAsyncValueOnMainThread,
                        "Cannot block waiting for AsyncValue resolution on the main thread");
    }
    std::unique_lock lock(mutex_);
    const auto resolved = [this] { return isResolvedLocked(); };
    if (!deadline) {
      wake_up_.wait(lock, ctx->GetCanceler(), resolved);
    } else if (!clock_->cond_wait_until(wake_up_, lock, ctx->GetCanceler(), *deadline, resolved)) {
      throw AsyncValueTimeoutError();
    }
    if (error_) std::rethrow_exception(error_);
    ctx->ThrowOnCanceled();
    return *value_;  // NOLINT(bugprone-unchecked-optional-access): resolved without an error
  }

  void Resolve(T value) override {
    settle([&] { value_.emplace(std::move(value)); });
  }

  void Reject(std::exception_ptr error) override {
    settle([&] { error_ = std::move(error); });
  }

 private:
  bool isResolvedLocked() const { return value_ || error_; }

  // Notifies under the lock, so that a waiter may destroy this object as soon as its wait is over.
  template <typename Store>
  void settle(const Store& store) {
    std::lock_guard lock(mutex_);
    if (isResolvedLocked()) {
      OV_THROW_INTERNAL(kGeneric, kAsyncValueAlreadyResolved, "AsyncValue is already resolved");
    }
    store();
    clock_->cond_notify_all(wake_up_);
  }

  IClock* const clock_;
  const bool refuse_main_thread_waits_;

  mutable std::mutex mutex_;
  mutable ConditionVariableAny wake_up_;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace orvane
