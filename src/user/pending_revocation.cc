#include "user/pending_revocation.h"

#include <algorithm>
#include <cstdint>
#include <gsl/narrow>
#include <iterator>
#include <set>

#include "core/proto_util.h"
#include "db/transaction.h"
#include "host/global_context.h"
#include "proto/client/secret_store.pb.h"
#include "storage/kv_store.h"
#include "user/user.h"

namespace orvane {
namespace {

using Recorded = std::set<OVDeviceID>;

// Each record starts with a version byte, as the other records of this device do.
constexpr uint8_t kVersion = 0x01;

Recorded Read(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key) {
  Bytes stored;
  client::RecordedDeviceIDs pending;
  if (!store.Get(ctx, key, &stored) || stored.empty() || stored.front() != kVersion) return {};
  const ByteView body = ByteView(stored).subspan(1);
  if (!pending.ParseFromArray(body.data(), gsl::narrow<int>(body.size()))) return {};
  Recorded devices;
  for (const std::string& id : pending.device_ids()) devices.insert(OVDeviceID(id));
  return devices;
}

void Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
           const Recorded& devices) {
  if (devices.empty()) {
    store.Delete(ctx, key);
    return;
  }
  client::RecordedDeviceIDs pending;
  for (const OVDeviceID& id : devices) pending.add_device_ids(id.str());
  store.Set(ctx, key, Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)}));
}

}  // namespace

PendingRevocation::PendingRevocation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PendingRevocation") {}

void PendingRevocation::Record(const ContextPtr& ctx, const DeviceIDs& devices) const {
  if (devices.empty() || !GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Recorded recorded = Read(ctx, store, storageKey());
    recorded.insert(devices.begin(), devices.end());
    // A device that revokes itself is signed out by the chain that shows it.
    recorded.erase(GCtx()->GetOVDeviceID());
    Write(ctx, store, storageKey(), recorded);
  });
}

void PendingRevocation::ForgetIfFailed(const ContextPtr& ctx, const DeviceIDs& devices,
                                       const std::function<void()>& post,
                                       const std::function<bool()>& still_sent) const {
  if (!GCtx()->HasDBConn()) {
    post();
    return;
  }
  // A device recorded already, by the user's own revocation of it, stays recorded.
  const Recorded before = Read(ctx, localstorage::Permanent(GCtx()), storageKey());
  Recorded added;
  for (const OVDeviceID& id : devices) {
    if (!before.contains(id)) added.insert(id);
  }
  try {
    post();
  } catch (...) {
    try {
      // Two processes may send the same revocation at once; one still sent keeps it recorded.
      if (!still_sent()) {
        db::InImmediateTransaction(*GetDBConn(), [&] {
          const localstorage::Permanent store(GCtx());
          Recorded recorded = Read(ctx, store, storageKey());
          size_t forgotten = 0;
          for (const OVDeviceID& id : added) forgotten += recorded.erase(id);
          if (forgotten != 0) Write(ctx, store, storageKey(), recorded);
        });
      }
    } catch (const std::exception& failure) {
      // Then it holds back new keys until the chain shows it or a review keeps the device.
      OV_LOG_ERROR(ctx, "unable to forget a revocation that was not posted: ", failure.what());
    }
    throw;
  }
}

void PendingRevocation::KeepAllBut(const ContextPtr& ctx, const DeviceIDs& to_revoke) const {
  if (!GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    const Recorded recorded = Read(ctx, store, storageKey());
    Recorded still;
    std::ranges::copy_if(recorded, std::inserter(still, still.end()), [&](const OVDeviceID& id) {
      return std::ranges::count(to_revoke, id) != 0;
    });
    if (still != recorded) Write(ctx, store, storageKey(), still);
  });
}

PendingRevocation::DeviceIDs PendingRevocation::Unshown(const ContextPtr& ctx,
                                                        const User& user) const {
  if (!GCtx()->HasDBConn()) return {};
  const localstorage::Permanent store(GCtx());
  const auto active = [&](const Recorded& recorded) {
    Recorded still;
    for (const OVDeviceID& id : recorded) {
      if (user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo)) still.insert(id);
    }
    return still;
  };
  const Recorded read = Read(ctx, store, storageKey());
  Recorded unshown = active(read);
  // Most calls find nothing to forget, and need not wait for the write lock.
  if (unshown != read) {
    unshown = db::InImmediateTransaction(*GetDBConn(), [&] {
      const Recorded recorded = Read(ctx, store, storageKey());
      Recorded still = active(recorded);
      if (still != recorded) Write(ctx, store, storageKey(), still);
      return still;
    });
  }
  if (!unshown.empty()) {
    OV_LOG_ERROR(ctx, unshown.size(),
                 " device(s) whose revocation the key server accepted are still active on the "
                 "chain as loaded (up to ",
                 user.GetSeqno(), ")");
  }
  return {unshown.begin(), unshown.end()};
}

std::string AbandonedBackupKeys::InHandFlag(const OVDeviceID& id) {
  return "backup_key_in_hand-" + id.str();
}

void AbandonedBackupKeys::Record(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Recorded recorded = Read(ctx, store, storageKey());
    recorded.insert(id);
    Write(ctx, store, storageKey(), recorded);
  });
}

void AbandonedBackupKeys::Forget(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Recorded recorded = Read(ctx, store, storageKey());
    if (recorded.erase(id) != 0) Write(ctx, store, storageKey(), recorded);
  });
}

bool AbandonedBackupKeys::Contains(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return false;
  return Read(ctx, localstorage::Permanent(GCtx()), storageKey()).contains(id);
}

std::string AbandonedBackupKeys::storageKey() const {
  return "backup_key_abandoned-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

std::string PendingRevocation::storageKey() const {
  return "device_revocation_pending-" + GCtx()->GetUID().str() + "-" +
         GCtx()->GetOVDeviceID().str();
}

}  // namespace orvane
