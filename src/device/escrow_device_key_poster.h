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
  // Throws ClientException (kEscrowAccessDenied) unless the active escrow device of `user` names
  // `admin`: the user's consent, as far as the chain that `user` was loaded from shows it.
  static void RequireConsent(const GroupMember& admin, const User& user);

  // Throws ClientException (kEscrowAccessDenied) unless `user` consents to `admin` and was loaded
  // with the key of that escrow device.
  static std::unique_ptr<EscrowDeviceKeyPoster> Make(const GroupMember& admin, GlobalContext* gctx,
                                                     const std::shared_ptr<const User>& user);

  EscrowDeviceKeyPoster(GlobalContext* gctx, const client::UserSigchainDeviceEntry& device,
                        const DeviceKey& device_key);

  // Whether the active escrow device of `user` is the device that this poster installs, with the
  // key that it installs. The escrow device is replaced by a new consent or a rotation of the
  // administrator's per-user key, and its key by a heal: a runtime made before then cannot read
  // what the user has encrypted since.
  bool ActsAs(const User& user) const;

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
