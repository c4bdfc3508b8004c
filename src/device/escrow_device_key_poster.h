#pragma once

#include <memory>

#include "host/contextified.h"
#include "orvane/identity.h"
#include "proto/client/fwd.h"
#include "user/device_key_poster.h"

namespace orvane {

class User;

// The poster of an escrowee's context, in which an administrator acts as that user's escrow device.
// It only installs that device's key, and never touches a secret store or the key server.
class EscrowDeviceKeyPoster : public IDeviceKeyPoster, public Contextified {
 public:
  // Throws ClientException (kEscrowAccessDenied) unless `user` was loaded with the key of an escrow
  // device for `admin`.
  static std::unique_ptr<EscrowDeviceKeyPoster> Make(const GroupMember& admin, GlobalContext* gctx,
                                                     const std::shared_ptr<const User>& user);

  EscrowDeviceKeyPoster(GlobalContext* gctx, const client::UserSigchainDeviceEntry& device,
                        const DeviceKey& device_key);

  void EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                       const InitUserPersistentAuthOptions& options) override;
  // Always throws.
  void RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  void ClearCache(const ContextPtr& ctx, DeviceKeyProvider& provider) override;
  void ClearDeviceKeyLocal(const ContextPtr& ctx, DeviceKeyProvider& provider) override {
    ClearCache(ctx, provider);
  }
  void StoreSecretStoreSigchainInboxState(const ContextPtr&,
                                          const client::SecretStoreSigchainInboxState&) override {}

 private:
  const OVDeviceID device_id_;
  const DeviceKeyPtr device_key_;
};

}  // namespace orvane
