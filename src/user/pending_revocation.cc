#include "user/pending_revocation.h"

#include <algorithm>
#include <cstdint>
#include <gsl/narrow>
#include <iterator>
#include <map>
#include <set>

#include "core/proto_util.h"
#include "crypto/random.h"
#include "db/transaction.h"
#include "host/global_context.h"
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
struct Noted {
  Recorded devices;
  Recorded own;
  Posts posts;
  bool operator==(const Noted&) const = default;
};

// Each record starts with a version byte, as the other records of this device do.
constexpr uint8_t kVersion = 0x01;

// Enough that two senders never draw the same id.
constexpr size_t kPostIdSize = 16;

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
  // An entry stands for a device recorded of this device's own accord, or for one that a sender
  // on its way has yet to record; one without posts stands for nothing.
  for (const client::OwnAccordPosts& entry : pending.own_accord_posts()) {
    const OVDeviceID id(entry.device_id());
    if (entry.post_ids().empty() || (read.devices.contains(id) && !read.own.contains(id))) continue;
    read.posts[id].insert(entry.post_ids().begin(), entry.post_ids().end());
  }
  return read;
}

void Write(const ContextPtr& ctx, const localstorage::Permanent& store, const std::string& key,
           const Noted& record) {
  if (record.devices.empty() && record.posts.empty()) {
    store.Delete(ctx, key);
    return;
  }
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
  store.Set(ctx, key, Concat({ByteView(&kVersion, 1), protoSerializeToBytes(pending)}));
}

// Changes the record of `key` in one transaction, and writes it only where `change` changed it.
void Update(const ContextPtr& ctx, GlobalContext* gctx, const std::string& key,
            const std::function<void(Noted&)>& change) {
  db::InImmediateTransaction(*gctx->GetDBConn(), [&] {
    const localstorage::Permanent store(gctx);
    const Noted read = Read(ctx, store, key);
    Noted changed = read;
    change(changed);
    if (!(changed == read)) Write(ctx, store, key, changed);
  });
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
  Update(ctx, GCtx(), storageKey(), [&](Noted& recorded) {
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
  });
}

PendingRevocation::DeviceIDs PendingRevocation::Unshown(const ContextPtr& ctx,
                                                        const User& user) const {
  if (!GCtx()->HasDBConn()) return {};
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
    unshown = db::InImmediateTransaction(*GetDBConn(), [&] {
      const Noted recorded = Read(ctx, store, storageKey());
      Noted now = recorded;
      shown_dropped(now);
      if (!(now == recorded)) Write(ctx, store, storageKey(), now);
      return now.devices;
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
