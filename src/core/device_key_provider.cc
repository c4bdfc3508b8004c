#include "core/device_key_provider.h"

#include <mutex>

#include "core/exceptions.h"

namespace orvane {
namespace {

ContextPtr WithKey(const ContextPtr& ctx, DeviceKeyPtr key) {
  ctx->SetDeviceKeyAllowNone(std::move(key));
  return ctx;
}

}  // namespace

DeviceKeyPtr DeviceKeyProvider::GetDeviceKey() const {
  DeviceKeyPtr key = GetDeviceKeyAllowNone();
  if (!key) {
    OV_THROW(kNoDeviceKey, kNone, "long term signing key pair not loaded, failed permanently");
  }
  return key;
}

DeviceKeyPtr DeviceKeyProvider::GetDeviceKeyAllowNone() const {
  std::shared_lock lock(mutex_);
  return key_;
}

void DeviceKeyProvider::SetDeviceKey(DeviceKeyPtr key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

ContextPtr DeviceKeyProvider::WorkerCtx(SourceApplication app) const {
  return WithKey(Context::NewWorkerThreadContext(app), GetDeviceKey());
}

ContextPtr DeviceKeyProvider::WorkerCtxAllowNoDeviceKey(SourceApplication app) const {
  return WithKey(Context::NewWorkerThreadContext(app), GetDeviceKeyAllowNone());
}

ContextPtr DeviceKeyProvider::MainCtxAllowNoDeviceKey(SourceApplication app) const {
  return WithKey(Context::NewMainThreadContext(app), GetDeviceKeyAllowNone());
}

ContextPtr DeviceKeyProvider::AnyCtxAllowNoDeviceKey(SourceApplication app) const {
  return WithKey(Context::NewAnyThreadContext(app), GetDeviceKeyAllowNone());
}

}  // namespace orvane
