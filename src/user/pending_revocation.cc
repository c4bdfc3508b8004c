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

// The devices of a record, and of those the ones that no caller but this device's own revocation
// recorded. `own` stays a subset of `devices`.
struct Noted {
  Recorded devices;
  Recorded own;
};

// Each record starts with a version byte, as the other records of this device do.
constexpr uint8_t kVersion = 0x01;

Noted Read(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key) {
  Bytes stored;
  client::RecordedDeviceIDs pending;
  if (!store.Get(ctx, key, &stored) || stored.empty() || stored.front() != kVersion) return {};
  const ByteView body = ByteView(stored).subspan(1);
  if (!pending.ParseFromArray(body.data(), gsl::narrow<int>(body.size()))) return {};
  Noted read;
  for (const std::string& id : pending.device_ids()) read.devices.insert(OVDeviceID(id));
  // A mark without its device marks nothing.
  for (const std::string& id : pending.own_accord_device_ids()) {
    if (read.devices.contains(OVDeviceID(id))) read.own.insert(OVDeviceID(id));
  }
  return read;
}

void Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
           const Noted& record) {
  if (record.devices.empty()) {
    store.Delete(ctx, key);
    return;
  }
  client::RecordedDeviceIDs pending;
  for (const OVDeviceID& id : record.devices) pending.add_device_ids(id.str());
  for (const OVDeviceID& id : record.own) {
    if (record.devices.contains(id)) pending.add_own_accord_device_ids(id.str());
  }
  store.Set(ctx, key, Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)}));
}

bool operator==(const Noted& a, const Noted& b) { return a.devices == b.devices && a.own == b.own; }

}  // namespace

PendingRevocation::PendingRevocation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PendingRevocation") {}

std::string PendingRevocation::OwnAccordFlag() { return "device_revocation_of_own_accord"; }

void PendingRevocation::Record(const ContextPtr& ctx, const DeviceIDs& devices) const {
  if (devices.empty() || !GCtx()->HasDBConn()) return;
  const bool own_accord = ctx->IsTrue(OwnAccordFlag());
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Noted recorded = Read(ctx, store, storageKey());
    for (const OVDeviceID& id : devices) {
      if (own_accord) {
        // One recorded already, on the user's word or by another of this device's own
        // revocations, keeps the mark it has.
        if (recorded.devices.insert(id).second) recorded.own.insert(id);
      } else {
        // On the user's word: no failure of a revocation of this device's own forgets it.
        recorded.devices.insert(id);
        recorded.own.erase(id);
      }
    }
    // A device that revokes itself is signed out by the chain that shows it.
    recorded.devices.erase(GCtx()->GetOVDeviceID());
    recorded.own.erase(GCtx()->GetOVDeviceID());
    Write(ctx, store, storageKey(), recorded);
  });
}

void PendingRevocation::ForgetIfFailed(const ContextPtr& ctx, const DeviceIDs& devices,
                                       const std::function<void(const ContextPtr&)>& post,
                                       const std::function<bool()>& still_sent) const {
  const ContextPtr own_accord = ctx->Clone();
  own_accord->SetBoolValue(OwnAccordFlag(), true);
  if (!GCtx()->HasDBConn()) {
    post(own_accord);
    return;
  }
  // A device recorded already, by the user or by an earlier revocation of this device's own that
  // the server may have accepted, stays recorded.
  const Recorded before = Read(ctx, localstorage::Permanent(GCtx()), storageKey()).devices;
  try {
    post(own_accord);
  } catch (...) {
    try {
      // Another post that revokes them, from this process or another, keeps them recorded.
      if (!still_sent()) {
        db::InImmediateTransaction(*GetDBConn(), [&] {
          const localstorage::Permanent store(GCtx());
          Noted recorded = Read(ctx, store, storageKey());
          size_t forgotten = 0;
          // A device that the user asked to revoke while the post was on its way, in this process
          // or another, carries no mark, and stays. One that another of this device's own
          // revocations marked meanwhile goes only once no post that revokes it stands.
          for (const OVDeviceID& id : devices) {
            if (before.contains(id)) continue;
            if (recorded.own.erase(id) != 0) forgotten += recorded.devices.erase(id);
          }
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
    const Noted recorded = Read(ctx, store, storageKey());
    // Those still to be revoked are the user's decision now.
    Noted still;
    std::ranges::copy_if(
        recorded.devices, std::inserter(still.devices, still.devices.end()),
        [&](const OVDeviceID& id) { return std::ranges::count(to_revoke, id) != 0; });
    if (!(still == recorded)) Write(ctx, store, storageKey(), still);
  });
}

PendingRevocation::DeviceIDs PendingRevocation::Unshown(const ContextPtr& ctx,
                                                        const User& user) const {
  if (!GCtx()->HasDBConn()) return {};
  const localstorage::Permanent store(GCtx());
  const auto active = [&](const Noted& recorded) {
    Noted still;
    for (const OVDeviceID& id : recorded.devices) {
      if (!user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo)) continue;
      still.devices.insert(id);
      if (recorded.own.contains(id)) still.own.insert(id);
    }
    return still;
  };
  const Noted read = Read(ctx, store, storageKey());
  Recorded unshown = active(read).devices;
  // Most calls find nothing to forget, and need not wait for the write lock.
  if (unshown != read.devices) {
    unshown = db::InImmediateTransaction(*GetDBConn(), [&] {
      const Noted recorded = Read(ctx, store, storageKey());
      Noted still = active(recorded);
      if (!(still == recorded)) Write(ctx, store, storageKey(), still);
      return still.devices;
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
    Noted recorded = Read(ctx, store, storageKey());
    recorded.devices.insert(id);
    Write(ctx, store, storageKey(), recorded);
  });
}

void AbandonedBackupKeys::Forget(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  db::InImmediateTransaction(*GetDBConn(), [&] {
    const localstorage::Permanent store(GCtx());
    Noted recorded = Read(ctx, store, storageKey());
    if (recorded.devices.erase(id) != 0) Write(ctx, store, storageKey(), recorded);
  });
}

bool AbandonedBackupKeys::Contains(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return false;
  return Read(ctx, localstorage::Permanent(GCtx()), storageKey()).devices.contains(id);
}

std::string AbandonedBackupKeys::storageKey() const {
  return "backup_key_abandoned-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

std::string PendingRevocation::storageKey() const {
  return "device_revocation_pending-" + GCtx()->GetUID().str() + "-" +
         GCtx()->GetOVDeviceID().str();
}

}  // namespace orvane
