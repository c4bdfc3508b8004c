#include "user/pending_revocation.h"

#include <algorithm>
#include <cstdint>
#include <gsl/narrow>
#include <gsl/util>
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

// The devices of a record, and of those the ones that only this device's own revocation recorded.
struct Noted {
  Recorded devices;
  Recorded own_accord;
};

Noted ReadRecord(const ContextPtr& ctx, const localstorage::Permanent& store,
                 const std::string& key) {
  Bytes stored;
  client::RecordedDeviceIDs pending;
  if (!store.Get(ctx, key, &stored) || stored.empty() || stored.front() != kVersion) return {};
  const ByteView body = ByteView(stored).subspan(1);
  if (!pending.ParseFromArray(body.data(), gsl::narrow<int>(body.size()))) return {};
  Noted record;
  for (const std::string& id : pending.device_ids()) record.devices.insert(OVDeviceID(id));
  for (const std::string& id : pending.own_accord_ids()) {
    if (record.devices.contains(OVDeviceID(id))) record.own_accord.insert(OVDeviceID(id));
  }
  return record;
}

Recorded Read(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key) {
  return ReadRecord(ctx, store, key).devices;
}

void WriteRecord(const ContextPtr& ctx, const localstorage::Permanent& store,
                 const std::string& key, const Noted& record) {
  if (record.devices.empty()) {
    store.Delete(ctx, key);
    return;
  }
  client::RecordedDeviceIDs pending;
  for (const OVDeviceID& id : record.devices) {
    pending.add_device_ids(id.str());
    if (record.own_accord.contains(id)) pending.add_own_accord_ids(id.str());
  }
  store.Set(ctx, key, Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)}));
}

void Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
           const Recorded& devices) {
  WriteRecord(ctx, store, key, {.devices = devices});
}

// Set on the thread that sends this device's own revocation, for as long as it is being sent: the
// record that the post makes of its devices is then its own, not the user's.
thread_local int t_own_accord = 0;

}  // namespace

PendingRevocation::PendingRevocation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PendingRevocation") {}

void PendingRevocation::Record(const ContextPtr& ctx, const DeviceIDs& devices) const {
  if (devices.empty() || !GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Noted record = ReadRecord(ctx, store, storageKey());
    record.devices.insert(devices.begin(), devices.end());
    // The user's revocation of a device stays whatever becomes of this device's own.
    if (t_own_accord == 0) {
      for (const OVDeviceID& id : devices) record.own_accord.erase(id);
    }
    // A device that revokes itself is signed out by the chain that shows it.
    record.devices.erase(GCtx()->GetOVDeviceID());
    record.own_accord.erase(GCtx()->GetOVDeviceID());
    WriteRecord(ctx, store, storageKey(), record);
  });
}

void PendingRevocation::ForgetIfFailed(const ContextPtr& ctx, const DeviceIDs& devices,
                                       const std::function<void()>& post,
                                       const std::function<bool()>& still_sent) const {
  if (!GCtx()->HasDBConn()) {
    post();
    return;
  }
  // Recorded before the post, as its own: a device recorded already, by the user's own revocation
  // of it, stays the user's, and so does one that the user records while the post is on its way.
  const Recorded added = db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Noted record = ReadRecord(ctx, store, storageKey());
    Recorded own;
    for (const OVDeviceID& id : devices) {
      if (id == GCtx()->GetOVDeviceID() || !record.devices.insert(id).second) continue;
      record.own_accord.insert(id);
      own.insert(id);
    }
    if (!own.empty()) WriteRecord(ctx, store, storageKey(), record);
    return own;
  });
  try {
    ++t_own_accord;
    const auto sent = gsl::finally([] { --t_own_accord; });
    post();
  } catch (...) {
    try {
      // Two processes may send the same revocation at once; one still sent keeps it recorded.
      if (!still_sent()) {
        db::InImmediateTransaction(*GetDBConn(), [&] {
          const localstorage::Permanent store(GCtx());
          Noted record = ReadRecord(ctx, store, storageKey());
          size_t forgotten = 0;
          for (const OVDeviceID& id : added) {
            if (record.own_accord.erase(id) != 0) forgotten += record.devices.erase(id);
          }
          if (forgotten != 0) WriteRecord(ctx, store, storageKey(), record);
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
    const Noted recorded = ReadRecord(ctx, store, storageKey());
    // What stays is the user's decision now.
    Noted still;
    std::ranges::copy_if(
        recorded.devices, std::inserter(still.devices, still.devices.end()),
        [&](const OVDeviceID& id) { return std::ranges::count(to_revoke, id) != 0; });
    if (still.devices != recorded.devices || !recorded.own_accord.empty()) {
      WriteRecord(ctx, store, storageKey(), still);
    }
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
      Noted recorded = ReadRecord(ctx, store, storageKey());
      Recorded still = active(recorded.devices);
      if (still != recorded.devices) {
        std::erase_if(recorded.own_accord,
                      [&](const OVDeviceID& id) { return !still.contains(id); });
        WriteRecord(ctx, store, storageKey(),
                    {.devices = still, .own_accord = recorded.own_accord});
      }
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
