// The backup keys whose text has reached the host while this device's database still records them
// as unshown: the record is updated on a worker a moment later.

#pragma once

#include <mutex>
#include <set>

#include "core/context.h"
#include "core/logging.h"
#include "orvane/ids.h"
#include "user/pending_revocation.h"

namespace orvane {

// Thread-safe, and owned by a shared_ptr, as what the host's main thread notes may come late.
class ShownBackupKeys {
 public:
  // On the main thread, once the host has taken the answer that shows the key's text without
  // throwing: from now on the key counts as held, at once through `shown` and, once a worker of
  // `app` has updated the record, across restarts. Uninit waits for that worker; if the service is
  // ending, the record stays, and the key counts as unshown after the restart.
  static void Shown(GlobalContext* gctx, const LabelingLogger& logger,
                    const std::shared_ptr<ShownBackupKeys>& shown, const OVDeviceID& key,
                    SourceApplication app) noexcept;

  void Add(const OVDeviceID& key) {
    const std::lock_guard lock(mutex_);
    shown_.insert(key);
  }
  void Remove(const OVDeviceID& key) {
    const std::lock_guard lock(mutex_);
    shown_.erase(key);
  }
  // For the end of a run: a key whose record was not updated counts as unshown again.
  void Clear() {
    const std::lock_guard lock(mutex_);
    shown_.clear();
  }

  // A clone of `ctx` in which these keys count as held (AbandonedBackupKeys::InHandFlag).
  ContextPtr CountedAsHeld(const ContextPtr& ctx) const {
    const ContextPtr counted = ctx->Clone();
    const std::lock_guard lock(mutex_);
    for (const OVDeviceID& key : shown_) {
      counted->SetBoolValue(AbandonedBackupKeys::InHandFlag(key), true);
    }
    return counted;
  }

 private:
  mutable std::mutex mutex_;
  std::set<OVDeviceID> shown_;
};

}  // namespace orvane
