#pragma once

#include <optional>
#include <string>

#include "core/logging.h"
#include "device/device_secret_storage.h"
#include "host/contextified.h"
#include "user/device_key_poster.h"

namespace orvane {

// The poster of the key with which a device joins meetings. That key is on no sigchain and protects
// nothing at rest, so one that is a year old or cannot be unlocked is simply replaced.
//
// An ephemeral user's key is stored as it is and not posted.
class Phase1DeviceKeyPoster : public IDeviceKeyPoster, public Contextified, public LabelingLogger {
 public:
  // `gctx` already has its logger. The cache is borrowed.
  Phase1DeviceKeyPoster(GlobalContext* gctx, IDeviceSecretStorageCache& cache);

  void EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // Always throws.
  void RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  // The provider keeps its key.
  void ClearCache(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  void ClearDeviceKeyLocal(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  void StoreSecretStoreSigchainInboxState(const ContextPtr&,
                                          const client::SecretStoreSigchainInboxState&) override {}

 private:
  using Options = InitUserPersistentAuthOptions;

  std::optional<DeviceKey> loadDeviceKeyFromSecretStore(const ContextPtr& ctx,
                                                        const Options& options);
  // Nothing unless there is a readable record that has not expired.
  std::optional<client::P1DeviceKeyStorage> readSecretStore(const ContextPtr& ctx,
                                                            const std::string& name) const;
  std::optional<DeviceKey> parseEphemeralKey(const ContextPtr& ctx, ByteView serialized) const;
  std::optional<SecretKeySeedBase> fetchKWK(const ContextPtr& ctx,
                                            const std::string& device_id) const;
  DeviceKey makeAndPostDeviceKey(const ContextPtr& ctx, const Options& options);

  IDeviceSecretStorageCache& cache_;
};

}  // namespace orvane
