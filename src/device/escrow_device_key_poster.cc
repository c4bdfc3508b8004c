/*
 * Lets an administrator act as a user's escrow device by handing that device's key and id to a
 * DeviceKeyProvider. Make checks consent and finds the key, EnsureDeviceKey installs both where no
 * key is set, ClearCache takes them out again, and ActsAs tells whether the device is still the
 * user's active one.
 */
#include "device/escrow_device_key_poster.h"

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "keys/device_key.h"
#include "user/user.h"

namespace orvane {

// Consent lasts only as long as the user's active escrow device names the administrator: a revoked
// one, or one made for someone else, lets nobody in.
void EscrowDeviceKeyPoster::RequireConsent(const GroupMember& admin, const User& user) {
  const auto device = user.GetActiveEscrowDevice();
  if (!device || GroupMemberFromProto(device->escrow_admin()) != admin) {
    OV_THROW(kEscrowAccessDenied, kNoEscrowDevice,
             "no active escrow device for this administrator");
  }
}

std::unique_ptr<EscrowDeviceKeyPoster> EscrowDeviceKeyPoster::Make(
    const GroupMember& admin, GlobalContext* gctx, const std::shared_ptr<const User>& user) {
  RequireConsent(admin, *user);
  const auto device = user->GetActiveEscrowDevice();
  const auto key = user->GetEscrowAdminDeviceAndKey(admin);
  // The key must belong to the device that is active now: a key for seqno 5 is refused once the
  // active device has seqno 7. The last test guards the dereference below.
  if (!device || !key || key->first.seqno().seqno() != device->seqno().seqno() || !key->second) {
    OV_THROW(kEscrowAccessDenied, kNoEscrowDevice, "no escrow device with seed available");
  }
  return std::make_unique<EscrowDeviceKeyPoster>(gctx, *device, *key->second);
}

EscrowDeviceKeyPoster::EscrowDeviceKeyPoster(GlobalContext* gctx,
                                             const client::UserSigchainDeviceEntry& device,
                                             const DeviceKey& device_key)
    : Contextified(gctx),
      device_id_(FromProto(device.device_id())),
      device_key_(std::make_shared<const DeviceKey>(device_key)) {}

bool EscrowDeviceKeyPoster::ActsAs(const User& user) const {
  // The id alone is not enough; the signing key has to match too.
  const auto device = user.GetActiveEscrowDevice();
  return device && FromProto(device->device_id()) == device_id_ &&
         device->keys().signing().kid() == device_key_->PublicSigningKey().to_string();
}

void EscrowDeviceKeyPoster::EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                            const InitUserPersistentAuthOptions&) {
  OV_REQUIRE_WORKER_THREAD(ctx);
  // A key already set stays, and so does the global device id.
  if (provider.HasDeviceKey()) return;
  provider.SetDeviceKey(device_key_);
  GCtx()->setOVDeviceID(device_id_);
}

void EscrowDeviceKeyPoster::RotateDeviceKey(const ContextPtr&, DeviceKeyProvider&) {
  OV_THROW(kGeneric, kNone, "RotateDeviceKey not implemented for EscrowDeviceKeyPoster");
}

void EscrowDeviceKeyPoster::ClearCache(const ContextPtr&, DeviceKeyProvider& provider) {
  // The poster keeps its own reference, so EnsureDeviceKey can set the key again.
  provider.SetDeviceKey(nullptr);
  GCtx()->setOVDeviceID({});
}

}  // namespace orvane
