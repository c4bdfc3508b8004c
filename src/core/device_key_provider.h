#pragma once

#include <concepts>
#include <memory>
#include <shared_mutex>

#include "core/context.h"

namespace orvane {

// The one holder of a signed-in user's current device key. Thread-safe. Whoever has been handed the
// key keeps that key when the provider gets another.
class DeviceKeyProvider {
 public:
  explicit DeviceKeyProvider(DeviceKeyPtr key = nullptr) : key_(std::move(key)) {}
  template <std::same_as<DeviceKey> Key>
  explicit DeviceKeyProvider(const Key& key) : key_(std::make_shared<const Key>(key)) {}

  // Never null: throws ClientException (kNoDeviceKey) if no key is loaded.
  DeviceKeyPtr GetDeviceKey() const;
  DeviceKeyPtr GetDeviceKeyAllowNone() const;
  bool HasDeviceKey() const { return GetDeviceKeyAllowNone() != nullptr; }

  // Null removes the key.
  void SetDeviceKey(DeviceKeyPtr key);

  // Fresh contexts that carry the key. WorkerCtx throws if there is none.
  ContextPtr WorkerCtx(SourceApplication app) const;
  ContextPtr WorkerCtxAllowNoDeviceKey(SourceApplication app) const;
  ContextPtr MainCtxAllowNoDeviceKey(SourceApplication app) const;
  ContextPtr AnyCtxAllowNoDeviceKey(SourceApplication app) const;

 private:
  mutable std::shared_mutex mutex_;
  DeviceKeyPtr key_;
};

}  // namespace orvane
