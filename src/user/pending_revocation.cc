#include "user/pending_revocation.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <gsl/narrow>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "db/transaction.h"
#include "host/global_context.h"
#include "host/store_tasks.h"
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

std::optional<Noted> Parse(const Bytes& stored) {
  client::RecordedDeviceIDs pending;
  if (stored.empty() || stored.front() != kVersion) return std::nullopt;
  const ByteView body = ByteView(stored).subspan(1);
  if (!pending.ParseFromArray(body.data(), gsl::narrow<int>(body.size()))) return std::nullopt;
  Noted read;
  for (const std::string& id : pending.device_ids()) read.devices.insert(OVDeviceID(id));
  // A mark without its device marks nothing.
  for (const std::string& id : pending.own_accord_device_ids()) {
    if (read.devices.contains(OVDeviceID(id))) read.own.insert(OVDeviceID(id));
  }
  return read;
}

Noted Read(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key) {
  Bytes stored;
  if (!store.Get(ctx, key, &stored)) return {};
  return Parse(stored).value_or(Noted());
}

// A record with no device is written as such, not deleted: a database that holds no record is one
// that has yet to take the secret store's copy. Returns what it wrote, for that copy.
Bytes Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
            const Noted& record) {
  client::RecordedDeviceIDs pending;
  for (const OVDeviceID& id : record.devices) pending.add_device_ids(id.str());
  for (const OVDeviceID& id : record.own) {
    if (record.devices.contains(id)) pending.add_own_accord_device_ids(id.str());
  }
  Bytes written = Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)});
  store.Set(ctx, key, written);
  return written;
}

bool operator==(const Noted& a, const Noted& b) { return a.devices == b.devices && a.own == b.own; }

// A record is kept in the host's secret store too, under the same name, so that what it holds back
// outlives a database that is made anew, as an owed rotation does. The database's record is the one
// in force: the secret store's copy only fills a database that has none. The secret store is the
// host's, and is never called inside a transaction; one that fails is logged, and the record is
// then kept in the database alone.
class Mirror : public LabelingLogger {
 public:
  Mirror(GlobalContext* gctx, std::string key)
      : LabelingLogger(gctx->GetLog(), "PendingRevocation"), gctx_(gctx), key_(std::move(key)) {}

  // Copies the secret store's record into a database that holds none yet.
  void Restore(const ContextPtr& ctx) const {
    const localstorage::Permanent store(gctx_);
    Bytes there;
    if (store.Get(ctx, key_, &there)) return;
    Bytes kept;
    try {
      if (!SecretStoreGetTask::RunSync(*gctx_->GetManager(), ctx, key_, std::nullopt, kept)) {
        kept.clear();
      }
    } catch (const std::exception& failure) {
      // Read again at the next call.
      OV_LOG_ERROR(ctx, "unable to read the secret store's copy of ", key_, ": ", failure.what());
      return;
    }
    const Noted restored = Parse(kept).value_or(Noted());
    db::InImmediateTransaction(*gctx_->GetDBConn(), [&] {
      // Another process may have restored or written it meanwhile: that stands.
      if (!store.Get(ctx, key_, &there)) Write(ctx, store, key_, restored);
    });
    if (!restored.devices.empty()) {
      OV_LOG_INFO(ctx, restored.devices.size(), " device(s) of ", key_,
                  " taken from the secret store");
    }
  }

  // Brings the secret store to `written`, the record's value, and to any later value of it: another
  // process may write the record while the secret store is written. An empty list leaves no copy.
  void Copy(const ContextPtr& ctx, Bytes written) const {
    constexpr int kRounds = 4;
    const localstorage::Permanent store(gctx_);
    for (int round = 0; round < kRounds; ++round) {
      try {
        if (Parse(written).value_or(Noted()).devices.empty()) {
          Delete(ctx);
        } else {
          SecretStoreSetTask::RunSync(*gctx_->GetManager(), ctx, key_, written);
        }
      } catch (const std::exception& failure) {
        OV_LOG_ERROR(ctx, key_, " is kept in the database alone: ", failure.what());
        return;
      }
      Bytes now;
      if (!store.Get(ctx, key_, &now) || now == written) return;
      written = std::move(now);
    }
    OV_LOG_ERROR(ctx, "the secret store's copy of ", key_, " may be stale");
  }

  // Throws where the copy may still be there.
  void Delete(const ContextPtr& ctx) const {
    const auto deleted =
        SecretStoreDeleteTask::RunSync(*gctx_->GetManager(), ctx, key_, std::nullopt);
    if (!deleted.is_success()) {
      throw ClientException(ErrorCode::kGeneric, StrCat("unable to delete ", deleted.printf()));
    }
  }

  void Copy(const ContextPtr& ctx, const std::optional<Bytes>& written) const {
    if (written) Copy(ctx, *written);
  }

 private:
  GlobalContext* const gctx_;
  const std::string key_;
};

}  // namespace

PendingRevocation::PendingRevocation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PendingRevocation") {}

std::string PendingRevocation::OwnAccordFlag() { return "device_revocation_of_own_accord"; }

void PendingRevocation::Record(const ContextPtr& ctx, const DeviceIDs& devices) const {
  if (devices.empty() || !GCtx()->HasDBConn()) return;
  const bool own_accord = ctx->IsTrue(OwnAccordFlag());
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&] {
                const localstorage::Permanent store(GCtx());
                Noted recorded = Read(ctx, store, storageKey());
                for (const OVDeviceID& id : devices) {
                  if (own_accord) {
                    // One recorded already, on the user's word or by another of this device's own
                    // revocations, keeps the mark it has.
                    if (recorded.devices.insert(id).second) recorded.own.insert(id);
                  } else {
                    // On the user's word: no failure of a revocation of this device's own forgets
                    // it.
                    recorded.devices.insert(id);
                    recorded.own.erase(id);
                  }
                }
                // A device that revokes itself is signed out by the chain that shows it.
                recorded.devices.erase(GCtx()->GetOVDeviceID());
                recorded.own.erase(GCtx()->GetOVDeviceID());
                return Write(ctx, store, storageKey(), recorded);
              }));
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
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  const Recorded before = Read(ctx, localstorage::Permanent(GCtx()), storageKey()).devices;
  try {
    post(own_accord);
  } catch (...) {
    try {
      // Another post that revokes them, from this process or another, keeps them recorded.
      if (!still_sent()) {
        mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&]() -> std::optional<Bytes> {
                      const localstorage::Permanent store(GCtx());
                      Noted recorded = Read(ctx, store, storageKey());
                      size_t forgotten = 0;
                      // A device that the user asked to revoke while the post was on its way, in
                      // this process or another, carries no mark, and stays. One that another of
                      // this device's own revocations marked meanwhile goes only once no post that
                      // revokes it stands.
                      for (const OVDeviceID& id : devices) {
                        if (before.contains(id)) continue;
                        if (recorded.own.erase(id) != 0) forgotten += recorded.devices.erase(id);
                      }
                      if (forgotten == 0) return std::nullopt;
                      return Write(ctx, store, storageKey(), recorded);
                    }));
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
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&]() -> std::optional<Bytes> {
                const localstorage::Permanent store(GCtx());
                const Noted recorded = Read(ctx, store, storageKey());
                // Those still to be revoked are the user's decision now.
                Noted still;
                std::ranges::copy_if(
                    recorded.devices, std::inserter(still.devices, still.devices.end()),
                    [&](const OVDeviceID& id) { return std::ranges::count(to_revoke, id) != 0; });
                if (still == recorded) return std::nullopt;
                return Write(ctx, store, storageKey(), still);
              }));
}

PendingRevocation::DeviceIDs PendingRevocation::Unshown(const ContextPtr& ctx,
                                                        const User& user) const {
  if (!GCtx()->HasDBConn()) return {};
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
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
    std::optional<Bytes> written;
    unshown = db::InImmediateTransaction(*GetDBConn(), [&] {
      const Noted recorded = Read(ctx, store, storageKey());
      Noted still = active(recorded);
      if (!(still == recorded)) written = Write(ctx, store, storageKey(), still);
      return still.devices;
    });
    mirror.Copy(ctx, written);
  }
  if (!unshown.empty()) {
    OV_LOG_ERROR(ctx, unshown.size(),
                 " device(s) whose revocation the key server accepted are still active on the "
                 "chain as loaded (up to ",
                 user.GetSeqno(), ")");
  }
  return {unshown.begin(), unshown.end()};
}

void PendingRevocation::ForgetCopies(const ContextPtr& ctx) const {
  for (const std::string& key : {storageKey(), AbandonedBackupKeys(GCtx()).storageKey()}) {
    try {
      Mirror(GCtx(), key).Delete(ctx);
    } catch (const std::exception& failure) {
      OV_LOG_ERROR(ctx, "the secret store may still hold ", key, ": ", failure.what());
    }
  }
}

std::string AbandonedBackupKeys::InHandFlag(const OVDeviceID& id) {
  return "backup_key_in_hand-" + id.str();
}

void AbandonedBackupKeys::Record(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&] {
                const localstorage::Permanent store(GCtx());
                Noted recorded = Read(ctx, store, storageKey());
                recorded.devices.insert(id);
                return Write(ctx, store, storageKey(), recorded);
              }));
}

void AbandonedBackupKeys::Forget(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&]() -> std::optional<Bytes> {
                const localstorage::Permanent store(GCtx());
                Noted recorded = Read(ctx, store, storageKey());
                if (recorded.devices.erase(id) == 0) return std::nullopt;
                return Write(ctx, store, storageKey(), recorded);
              }));
}

bool AbandonedBackupKeys::Contains(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return false;
  Mirror(GCtx(), storageKey()).Restore(ctx);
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
