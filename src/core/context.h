#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <gsl/pointers>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/canceler.h"

// Throw InternalError unless the context was made for that kind of thread.
#define OV_REQUIRE_MAIN_THREAD(ctx) ::orvane::RequireMainThread(ctx, __func__, __LINE__)
#define OV_REQUIRE_WORKER_THREAD(ctx) ::orvane::RequireWorkerThread(ctx, __func__, __LINE__)

namespace orvane {

class Context;
class DeviceKey;
class DeviceKeyProvider;

using ContextPtr = gsl::not_null<std::shared_ptr<Context>>;

// A piece of work that is run later, under the context that it is given.
using ContextFunction = std::function<void(const ContextPtr&)>;

// A device key is immutable and shared; null stands for none.
using DeviceKeyPtr = std::shared_ptr<const DeviceKey>;

enum class ThreeStateBool : int32_t { IS_UNSET = 0, IS_TRUE = 1, IS_FALSE = 2 };

// What travels with one call: its kind of thread, the application that it works for, what its log
// lines carry, named flags, the device key that it signs with, and its Canceler.
//
// Thread-safe, except for SetCanceler. A copy is independent of its source; only the canceler may
// be shared.
class Context {
 public:
  enum class SourceApplication : int32_t {
    NONE = 0,
    OV_SERVICE = 1,
    OV_WMAIL = 2,
    OV_MEETING = 3,
    OV_PHONE = 4,
    OV_VOICEMAIL = 5,
    OV_ESCROW_SERVICE = 6,
  };

  // What the context was made for. The operating system's thread is not consulted.
  enum class ThreadKind : int32_t { kAny = 0, kMain = 1, kWorker = 2 };

  using BoolValues = std::unordered_map<std::string, bool>;

  Context();
  Context(std::string trace, const CancelerPtr& canceler);

  // Fresh contexts.
  static ContextPtr NewMainThreadContext(SourceApplication app);
  static ContextPtr NewWorkerThreadContext(SourceApplication app);
  static ContextPtr NewAnyThreadContext(SourceApplication app);

  // Copies with a canceler of their own.
  static ContextPtr NewMainThreadContext(const ContextPtr& source);
  static ContextPtr NewWorkerThreadContext(const ContextPtr& source);
  static ContextPtr NewAnyThreadContext(const ContextPtr& source);

  // Copies that are cancelled together with this context.
  ContextPtr Clone() const;
  ContextPtr CloneToWorker() const;
  ContextPtr CloneToMain() const;
  // Throws if the provider holds no key.
  ContextPtr CloneWithDeviceKey(const DeviceKeyProvider* provider) const;

  bool IsMainThread() const { return thread_kind_ == ThreadKind::kMain; }
  bool IsWorkerThread() const { return thread_kind_ == ThreadKind::kWorker; }

  SourceApplication GetSrcApp() const { return source_app_.load(std::memory_order_acquire); }
  void SetSrcApp(SourceApplication app);

  // The trace ties together the log lines of one call: six random characters unless it was set.
  std::string LogTrace() const;
  void SetLogTrace(std::string trace);
  void SetLogTracePrefix(std::string_view prefix);
  void ResetLogTrace();

  // Gives the tag a random value, unless it has one.
  void AddLogTag(const std::string& name);
  // "a=1,b=2"
  std::string LogTags() const;

  std::string printf() const;

  void SetBoolValue(const std::string& name, bool value);
  void SetBoolValues(const BoolValues& values);
  ThreeStateBool GetBoolValue(const std::string& name) const;
  bool IsTrue(const std::string& name) const {
    return GetBoolValue(name) == ThreeStateBool::IS_TRUE;
  }

  // Stores a copy. A template only so that this header can do without the key's definition.
  template <std::same_as<DeviceKey> Key>
  void SetDeviceKey(const Key& key) {
    SetDeviceKeyAllowNone(std::make_shared<const Key>(key));
  }
  void SetDeviceKey(DeviceKeyPtr key) { SetDeviceKeyAllowNone(std::move(key)); }
  void SetDeviceKeyAllowNone(DeviceKeyPtr key);

  // Throws ClientException (kNoDeviceKey) if there is none. The reference is good until this
  // context is given another key.
  const DeviceKey& GetDeviceKey() const;
  DeviceKeyPtr GetDeviceKeyAllowNone() const;
  bool HasDeviceKey() const { return GetDeviceKeyAllowNone() != nullptr; }

  const CancelerPtr& GetCanceler() const { return canceler_; }
  // Only for a context that no other thread uses yet.
  void SetCanceler(const CancelerPtr& canceler) { canceler_ = canceler; }
  void Cancel() { GetCanceler()->Cancel(); }
  bool IsCanceled() const { return canceler_->IsCanceled(); }
  // Throws ContextCanceledException.
  void ThrowOnCanceled() const;

 private:
  // What a copy takes over.
  struct Values {
    std::string trace;
    std::map<std::string, std::string> tags;
    BoolValues bools;
    DeviceKeyPtr device_key;
  };

  static std::string makeTrace();
  static ContextPtr makeFresh(ThreadKind kind, SourceApplication app);
  static ContextPtr copyFrom(const Context& source, ThreadKind kind, const CancelerPtr& canceler);

  ThreadKind thread_kind_ = ThreadKind::kAny;
  CancelerPtr canceler_;
  // Never held while the canceler is used.
  mutable std::mutex mutex_;
  Values values_;
  // Read on every hand-off, so without the lock; changed, and copied with `values_`, under it.
  std::atomic<SourceApplication> source_app_ = SourceApplication::NONE;
};

using SourceApplication = Context::SourceApplication;

std::string to_string(Context::SourceApplication app);
std::string to_string(ThreeStateBool value);

// They run on every queued task, so the check is made in place and only the throw is called.
[[noreturn]] void ThrowNotMainThread(std::string_view operation, int line);
[[noreturn]] void ThrowNotWorkerThread(std::string_view operation, int line);

inline void RequireMainThread(const ContextPtr& ctx, std::string_view operation, int line) {
  if (!ctx->IsMainThread()) ThrowNotMainThread(operation, line);
}

inline void RequireWorkerThread(const ContextPtr& ctx, std::string_view operation, int line) {
  if (!ctx->IsWorkerThread()) ThrowNotWorkerThread(operation, line);
}

}  // namespace orvane
