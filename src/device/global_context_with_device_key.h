#pragma once

#include <gsl/assert>
#include <memory>
#include <utility>

#include "core/device_key_provider.h"
#include "host/global_context.h"

namespace orvane {

// All that an entry object keeps for one user: their components, and the holder of their key.
class GlobalContextWithDeviceKey {
 public:
  // An empty context, and a provider without a key.
  GlobalContextWithDeviceKey()
      : GlobalContextWithDeviceKey(std::make_unique<GlobalContext>(),
                                   std::make_unique<DeviceKeyProvider>()) {}
  // Neither may be null.
  GlobalContextWithDeviceKey(std::unique_ptr<GlobalContext> gctx,
                             std::unique_ptr<DeviceKeyProvider> provider)
      : gctx_(std::move(gctx)), provider_(std::move(provider)) {
    Expects(gctx_ && provider_);
  }
  virtual ~GlobalContextWithDeviceKey() = default;

  // Never null, and good for as long as this object.
  GlobalContext* GetGlobalContext() const { return gctx_.get(); }
  DeviceKeyProvider* GetDeviceKeyProvider() const { return provider_.get(); }

 private:
  const std::unique_ptr<GlobalContext> gctx_;
  const std::unique_ptr<DeviceKeyProvider> provider_;
};

}  // namespace orvane
