#include "user/pending_revocation.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <gsl/narrow>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "crypto/random.h"
#include "db/transaction.h"
#include "host/global_context.h"
#include "host/store_tasks.h"
#include "proto/client/secret_store.pb.h"
#include "storage/kv_store.h"
#include "user/user.h"

namespace orvane {
namespace {

using Recorded = std::set<OVDeviceID>;
// The revocations of this device's own accord that stand for one device, by the ids their senders
// drew.
using Posts = std::map<OVDeviceID, std::set<std::string>>;

// The devices of a record, and of those the ones that no caller but this device's own revocation
// recorded. `own` stays a subset of `devices`. `posts` tracks, for a device that no caller had
// recorded when the first of them began, the revocations of this device's own accord that have not
// failed; a device in `own` without an entry here came from a build that did not track them.
// Of backup keys, `others_unshown` counts every key as recorded but those of `shown`.
struct Noted {
  Recorded devices;
  Recorded own;
  Posts posts;
  bool others_unshown = false;
  Recorded shown;
  bool operator==(const Noted&) const = default;
};

// Each record starts with a version byte, as the other records of this device do.
constexpr uint8_t kVersion = 0x01;

// Enough that two senders never draw the same id.
constexpr size_t kPostIdSize = 16;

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
  // An entry stands for a device recorded of this device's own accord, or for one that a sender
  // on its way has yet to record; one without posts stands for nothing.
  for (const client::OwnAccordPosts& entry : pending.own_accord_posts()) {
    const OVDeviceID id(entry.device_id());
    if (entry.post_ids().empty() || (read.devices.contains(id) && !read.own.contains(id))) continue;
    read.posts[id].insert(entry.post_ids().begin(), entry.post_ids().end());
  }
  read.others_unshown = pending.others_unshown();
  if (read.others_unshown) {
    for (const std::string& id : pending.shown_device_ids()) read.shown.insert(OVDeviceID(id));
  }
  return read;
}

// A record in the database that this build cannot read (a later build wrote it) says nothing of
// which devices it holds back: taken for one that holds none, it would let a new key reach them,
// and be written over. It throws, as a copy that cannot be read does, until the user's decision
// on every device starts the record anew.
[[noreturn]] void ThrowUnreadable(const std::string& key) {
  OV_THROW(kGeneric, kChainState, "the database's record ", key,
           " is not one that this build reads: no new key is made until the devices are reviewed "
           "again");
}

// How a record's bytes are read: nullopt for what is no record that this build reads.
using Reader = std::optional<Noted> (*)(const Bytes&);

// The record of `key` in the database, none if absent; one that `reader` cannot read throws.
Noted Read(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
           Reader reader = Parse) {
  Bytes stored;
  if (!store.Get(ctx, key, &stored)) return {};
  std::optional<Noted> read = reader(stored);
  if (!read) ThrowUnreadable(key);
  return *std::move(read);
}

// Whether the record holds nothing back, nor counts any post on its way.
bool Empty(const Noted& record) {
  return record.devices.empty() && record.posts.empty() && !record.others_unshown;
}

// A record that holds nothing is written as such, not deleted: a database that holds no record is
// one that has yet to take the secret store's copy. Returns what it wrote, for that copy.
Bytes Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
            const Noted& record) {
  client::RecordedDeviceIDs pending;
  for (const OVDeviceID& id : record.devices) pending.add_device_ids(id.str());
  for (const OVDeviceID& id : record.own) {
    if (record.devices.contains(id)) pending.add_own_accord_device_ids(id.str());
  }
  for (const auto& [id, posts] : record.posts) {
    if (posts.empty()) continue;
    client::OwnAccordPosts& entry = *pending.add_own_accord_posts();
    entry.set_device_id(id.str());
    for (const std::string& post : posts) entry.add_post_ids(post);
  }
  if (record.others_unshown) {
    pending.set_others_unshown(true);
    for (const OVDeviceID& id : record.shown) pending.add_shown_device_ids(id.str());
  }
  Bytes written = Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)});
  store.Set(ctx, key, written);
  return written;
}

// A record is kept in the host's secret store too, under the same name, so that what it holds back
// outlives a database that is made anew, as an owed rotation does. The database's record is the one
// in force: the secret store's copy only fills a database that has none. The secret store is the
// host's, and is never called inside a transaction; one that fails is logged, and the record is
// then kept in the database alone.
class Mirror : public LabelingLogger {
 public:
  Mirror(GlobalContext* gctx, std::string key, Reader reader = Parse)
      : LabelingLogger(gctx->GetLog(), "PendingRevocation"),
        gctx_(gctx),
        key_(std::move(key)),
        reader_(reader) {}

  // Copies the secret store's record into a database that holds none yet. A secret store that
  // cannot be read throws: the database would start a record without what the copy holds, and
  // the copy would be written over with it, or a record that says nothing would be taken for one
  // that holds nothing back. Without a secret store at all there is no copy to take.
  void Restore(const ContextPtr& ctx) const {
    if (!TryRestore(ctx)) {
      OV_THROW(kGeneric, kSecretStoreAccess, "the secret store's copy of ", key_,
               " cannot be read, and the database holds none");
    }
  }

  // As Restore, but false, with nothing written, where the secret store cannot be read or answers
  // what is no record of ours.
  bool TryRestore(const ContextPtr& ctx) const {
    const localstorage::Permanent store(gctx_);
    Bytes there;
    if (store.Get(ctx, key_, &there) || !gctx_->HasManager()) return true;
    Bytes kept;
    try {
      if (!SecretStoreGetTask::RunSync(*gctx_->GetManager(), ctx, key_, std::nullopt, kept)) {
        kept.clear();
      }
    } catch (const ContextCanceledException&) {
      throw;
    } catch (const std::exception& failure) {
      // Read again at the next call.
      OV_LOG_ERROR(ctx, "unable to read the secret store's copy of ", key_, ": ", failure.what());
      return false;
    }
    // An answer that is no record of ours says nothing of what the copy holds either.
    const std::optional<Noted> parsed = kept.empty() ? Noted() : reader_(kept);
    if (!parsed) {
      OV_LOG_ERROR(ctx, "the secret store's copy of ", key_,
                   " is not a record that this build reads");
      return false;
    }
    const Noted& restored = *parsed;
    db::InImmediateTransaction(*gctx_->GetDBConn(), [&] {
      // Another process may have restored or written it meanwhile: that stands.
      if (!store.Get(ctx, key_, &there)) Write(ctx, store, key_, restored);
    });
    if (!restored.devices.empty()) {
      OV_LOG_INFO(ctx, restored.devices.size(), " device(s) of ", key_,
                  " taken from the secret store");
    }
    if (restored.others_unshown) {
      OV_LOG_INFO(ctx, "the secret store's copy of ", key_,
                  " counts every backup key as unshown but those it names");
    }
    return true;
  }

  // Brings the secret store to `written`, the record's value, and to any later value of it: another
  // process may write the record while the secret store is written. An empty list leaves no copy;
  // a record that this build cannot read (another process's, of a later build) is copied as it is.
  void Copy(const ContextPtr& ctx, Bytes written) const {
    constexpr int kRounds = 4;
    const localstorage::Permanent store(gctx_);
    for (int round = 0; round < kRounds; ++round) {
      try {
        if (const std::optional<Noted> parsed = reader_(written); parsed && Empty(*parsed)) {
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
  const Reader reader_;
};

// Changes the record of `key` in one transaction, and writes it only where `change` changed it;
// the secret store's copy is brought along. The database takes that copy first if it has none.
// A `change` that decides on every device itself needs nothing of the copy: where the copy cannot
// be read, the record is started from what it makes.
void Update(const ContextPtr& ctx, GlobalContext* gctx, const std::string& key,
            const std::function<void(Noted&)>& change, bool decides_all = false) {
  const Mirror mirror(gctx, key);
  bool restored = true;
  if (decides_all) {
    restored = mirror.TryRestore(ctx);
  } else {
    mirror.Restore(ctx);
  }
  mirror.Copy(ctx, db::InImmediateTransaction(*gctx->GetDBConn(), [&]() -> std::optional<Bytes> {
                const localstorage::Permanent store(gctx);
                Bytes stored;
                const bool there = store.Get(ctx, key, &stored);
                std::optional<Noted> parsed = there ? Parse(stored) : Noted();
                // A decision on every device needs nothing of a record that cannot be read.
                if (!parsed && !decides_all) ThrowUnreadable(key);
                const Noted read = parsed.value_or(Noted());
                Noted changed = read;
                change(changed);
                if (changed == read && parsed && (there || restored)) return std::nullopt;
                return Write(ctx, store, key, changed);
              }));
}

}  // namespace

PendingRevocation::PendingRevocation(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PendingRevocation") {}

std::string PendingRevocation::OwnAccordFlag() { return "device_revocation_of_own_accord"; }

void PendingRevocation::Record(const ContextPtr& ctx, const DeviceIDs& devices) const {
  if (devices.empty() || !GCtx()->HasDBConn()) return;
  const bool own_accord = ctx->IsTrue(OwnAccordFlag());
  Update(ctx, GCtx(), storageKey(), [&](Noted& recorded) {
    for (const OVDeviceID& id : devices) {
      if (own_accord) {
        // One recorded already, on the user's word or by another of this device's own
        // revocations, keeps the mark it has.
        if (recorded.devices.insert(id).second) recorded.own.insert(id);
      } else {
        // On the user's word: no failure of a revocation of this device's own forgets it.
        recorded.devices.insert(id);
        recorded.own.erase(id);
        recorded.posts.erase(id);
      }
    }
    // A device that revokes itself is signed out by the chain that shows it.
    recorded.devices.erase(GCtx()->GetOVDeviceID());
    recorded.own.erase(GCtx()->GetOVDeviceID());
    recorded.posts.erase(GCtx()->GetOVDeviceID());
  });
}

void PendingRevocation::ForgetIfFailed(const ContextPtr& ctx, const DeviceIDs& devices,
                                       const std::function<void(const ContextPtr&)>& post) const {
  const ContextPtr own_accord = ctx->Clone();
  own_accord->SetBoolValue(OwnAccordFlag(), true);
  if (!GCtx()->HasDBConn()) {
    post(own_accord);
    return;
  }
  // This post counts itself in for each device that nobody had recorded as the first post of its
  // own accord that stands for it began, be it on its way or accepted, in this process or another.
  // A device recorded before that, by the user or by a build that did not count them, stays
  // recorded whatever fails. A record that cannot be written sends nothing (db::Error).
  const std::string post_id = wexabox::random::random_bytes(kPostIdSize);
  Update(ctx, GCtx(), storageKey(), [&](Noted& recorded) {
    for (const OVDeviceID& id : devices) {
      if (!recorded.devices.contains(id) || recorded.posts.contains(id)) {
        recorded.posts[id].insert(post_id);
      }
    }
  });
  try {
    post(own_accord);
  } catch (...) {
    try {
      // The device goes with the last of those posts to fail, unless the user asked to revoke it
      // meanwhile, which took it out of their count. A kill on the way leaves the post counted,
      // as the server may have taken it.
      Update(ctx, GCtx(), storageKey(), [&](Noted& recorded) {
        for (const OVDeviceID& id : devices) {
          const auto entry = recorded.posts.find(id);
          if (entry == recorded.posts.end() || entry->second.erase(post_id) == 0) continue;
          if (!entry->second.empty()) continue;
          recorded.posts.erase(entry);
          if (recorded.own.erase(id) != 0) recorded.devices.erase(id);
        }
      });
    } catch (const std::exception& failure) {
      // Then it holds back new keys until the chain shows it or a review keeps the device.
      OV_LOG_ERROR(ctx, "unable to forget a revocation that was not posted: ", failure.what());
    }
    throw;
  }
}

void PendingRevocation::KeepAllBut(const ContextPtr& ctx, const DeviceIDs& to_revoke) const {
  if (!GCtx()->HasDBConn()) return;
  // The user's decision on every device: a secret store that cannot be read then keeps no review
  // from revoking a lost device.
  Update(
      ctx, GCtx(), storageKey(),
      [&](Noted& recorded) {
        // Those still to be revoked are the user's decision now. A post of this device's own on its
        // way that has yet to record its devices still counts for them.
        Noted still;
        std::ranges::copy_if(
            recorded.devices, std::inserter(still.devices, still.devices.end()),
            [&](const OVDeviceID& id) { return std::ranges::count(to_revoke, id) != 0; });
        for (auto& [id, posts] : recorded.posts) {
          if (!recorded.devices.contains(id)) still.posts.emplace(id, std::move(posts));
        }
        recorded = std::move(still);
      },
      /*decides_all=*/true);
}

PendingRevocation::DeviceIDs PendingRevocation::Unshown(const ContextPtr& ctx,
                                                        const User& user) const {
  if (!GCtx()->HasDBConn()) return {};
  const Mirror mirror(GCtx(), storageKey());
  mirror.Restore(ctx);
  const localstorage::Permanent store(GCtx());
  const auto active = [&](const OVDeviceID& id) {
    return user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo) != nullptr;
  };
  // What the chain shows revoked is forgotten, with the posts that revoked it.
  const auto shown_dropped = [&](Noted& recorded) {
    std::erase_if(recorded.devices, [&](const OVDeviceID& id) { return !active(id); });
    std::erase_if(recorded.own, [&](const OVDeviceID& id) { return !active(id); });
    std::erase_if(recorded.posts, [&](const auto& entry) { return !active(entry.first); });
  };
  const Noted read = Read(ctx, store, storageKey());
  Noted still = read;
  shown_dropped(still);
  Recorded unshown = still.devices;
  // Most calls find nothing to forget, and need not wait for the write lock.
  if (!(still == read)) {
    std::optional<Bytes> written;
    unshown = db::InImmediateTransaction(*GetDBConn(), [&] {
      const Noted recorded = Read(ctx, store, storageKey());
      Noted now = recorded;
      shown_dropped(now);
      if (!(now == recorded)) written = Write(ctx, store, storageKey(), now);
      return now.devices;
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

namespace {

// A list of backup keys that this build cannot read (a later build wrote it, or the secret store
// answers what is no list of ours) may name any key: it is read as one that counts every key as
// unshown, and is started over as such with the next change, so that no key it named is lost.
std::optional<Noted> ParseBackupKeys(const Bytes& stored) {
  std::optional<Noted> read = Parse(stored);
  if (!read) read.emplace().others_unshown = true;
  return read;
}

}  // namespace

std::string AbandonedBackupKeys::InHandFlag(const OVDeviceID& id) {
  return "backup_key_in_hand-" + id.str();
}

void AbandonedBackupKeys::Record(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  const Mirror mirror(GCtx(), storageKey(), ParseBackupKeys);
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&] {
                const localstorage::Permanent store(GCtx());
                Noted recorded = Read(ctx, store, storageKey(), ParseBackupKeys);
                recorded.devices.insert(id);
                recorded.shown.erase(id);
                return Write(ctx, store, storageKey(), recorded);
              }));
}

void AbandonedBackupKeys::Forget(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return;
  const Mirror mirror(GCtx(), storageKey(), ParseBackupKeys);
  mirror.Restore(ctx);
  mirror.Copy(ctx, db::InImmediateTransaction(*GetDBConn(), [&]() -> std::optional<Bytes> {
                const localstorage::Permanent store(GCtx());
                Noted recorded = Read(ctx, store, storageKey(), ParseBackupKeys);
                const bool was_recorded = recorded.devices.erase(id) != 0;
                // Where every other key counts as unshown, this one is named as handed out.
                const bool named = recorded.others_unshown && recorded.shown.insert(id).second;
                if (!was_recorded && !named) return std::nullopt;
                return Write(ctx, store, storageKey(), recorded);
              }));
}

bool AbandonedBackupKeys::Contains(const ContextPtr& ctx, const OVDeviceID& id) const {
  if (!GCtx()->HasDBConn()) return false;
  Mirror(GCtx(), storageKey(), ParseBackupKeys).Restore(ctx);
  const Noted recorded = Read(ctx, localstorage::Permanent(GCtx()), storageKey(), ParseBackupKeys);
  return recorded.devices.contains(id) || (recorded.others_unshown && !recorded.shown.contains(id));
}

std::string AbandonedBackupKeys::storageKey() const {
  return "backup_key_abandoned-" + GCtx()->GetUID().str() + "-" + GCtx()->GetOVDeviceID().str();
}

std::string PendingRevocation::storageKey() const {
  return "device_revocation_pending-" + GCtx()->GetUID().str() + "-" +
         GCtx()->GetOVDeviceID().str();
}

}  // namespace orvane
