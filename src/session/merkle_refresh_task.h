#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/background_task.h"
#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "storage/kv_store.h"

namespace orvane {

class User;

// Keeps a provisioned device up to date: loads the user's own chains afresh, which is how the inbox
// learns of changes made elsewhere, and replaces the device key once it is a year old.
class MerkleRefreshTask : public Contextified,
                          public LabelingLogger,
                          public background_task::IBackgroundTask {
 public:
  static constexpr char kName[] = "MerkleRefresh";

  // The database must be open. `retry_wait` is the real time between the attempts of one run.
  MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider& provider,
                    std::chrono::milliseconds retry_wait = std::chrono::seconds(5));

  // Makes up to five attempts and logs their failures. Does nothing for a guest.
  void Run(const ContextPtr& ctx) override;
  background_task::TaskSettings Settings() const override {
    return {.name = kName, .period = std::chrono::hours(6), .jitter = std::chrono::hours(1)};
  }

  // `ctx` gets the new key.
  void rotateDeviceKeyIfNeeded(const ContextPtr& ctx, const User& user) const;

  // Tells the host when the user's only active device is five days old, and again only after
  // another device has come and gone. Run does not call it.
  void notifyNeedBackupKey(const ContextPtr& ctx, const User& user) const;

 private:
  bool appliesToUser() const;
  // Whether this device's key is a year old: by the date that `user`'s chain gives it, and by
  // `key_made_at`, when this device made it by its own clock, if that is known.
  bool deviceKeyIsDue(const User& user, std::optional<UtcTime> key_made_at) const;
  // Returns whether nothing is left to be tried again.
  bool attemptRefresh(const ContextPtr& ctx) const;

  DeviceKeyProvider& provider_;
  const localstorage::Permanent kv_store_;
  const std::chrono::milliseconds retry_wait_;
};

// Where notifyNeedBackupKey remembers what it has told the host.
std::string needBackupKeyNotificationStorageKey(const GlobalContext* gctx);

}  // namespace orvane
