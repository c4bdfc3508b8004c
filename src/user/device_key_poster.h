#pragma once

#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/context.h"
#include "core/device_key_provider.h"
#include "orvane/options.h"
#include "proto/client/fwd.h"

namespace orvane {

class User;

// Sees to it that a user's DeviceKeyProvider holds this device's key. The operations may wait for
// the key server or the host's stores, and throw on failure.
class IDeviceKeyPoster {
 public:
  virtual ~IDeviceKeyPoster() = default;

  // Leaves the key in `provider`: loads it, or makes one and registers it with the key server.
  virtual void EnsureDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider,
                               const InitUserPersistentAuthOptions& options) = 0;
  // Replaces the key, on the user's chain and in `provider`. `ctx` keeps the old one.
  virtual void RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) = 0;
  // Whether a rotation is still wanted, judged on the own user as the chain has them now, and on
  // when this device made the key in force by its own clock (none if its record does not say).
  using RotationDue = std::function<bool(const User& latest, std::optional<UtcTime> key_made_at)>;
  // The same, but only if `due` holds once no other rotation is under way. Returns whether it
  // rotated. This default judges nothing, for a poster whose rotations cannot overlap.
  virtual bool RotateDeviceKeyIfDue(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                    const RotationDue& /*due*/) {
    RotateDeviceKey(ctx, provider);
    return true;
  }
  // When this device made the key in force, by its own clock, as its stored record says; none if
  // the record does not say, or this poster keeps no such record.
  virtual std::optional<UtcTime> KeyMadeAt(const ContextPtr& /*ctx*/) { return std::nullopt; }
  // Forgets the key that is held in memory.
  virtual void ClearCache(const ContextPtr& ctx, DeviceKeyProvider& provider) = 0;
  // Also deletes the one that is kept on this machine.
  virtual void ClearDeviceKeyLocal(const ContextPtr& ctx, DeviceKeyProvider& provider) = 0;
  // The same, for a key that this device gives up to make another: the inbox's counters, which
  // show that this machine has been on the user's chain, stay for the next key. This default
  // keeps none, for a poster that stores none.
  virtual void ClearDeviceKeyForNewKey(const ContextPtr& ctx, DeviceKeyProvider& provider) {
    ClearDeviceKeyLocal(ctx, provider);
  }
  // Keeps the inbox's counters beside the key, where they outlast the database.
  virtual void StoreSecretStoreSigchainInboxState(
      const ContextPtr& ctx, const client::SecretStoreSigchainInboxState& state) = 0;
  // The key in force once the last rotation has ended: waits for one that is under way, and
  // completes one whose link reached the chain although it seemed to fail. Null if this poster has
  // begun none, or the key has been cleared since.
  virtual DeviceKeyPtr KeyAfterRotation(const ContextPtr&) { return nullptr; }
};

}  // namespace orvane
