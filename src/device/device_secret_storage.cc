/*
 * Turns an unlocked device key and its id into a protobuf record and back, and keeps such pairs in
 * one of two caches. Both name an entry through key(), so it is found again only with the same
 * user, texts and two option flags. The local cache holds the objects in a map under a mutex; the
 * other passes serialized records to the host's memory store through tasks and parses them on the
 * way back.
 */
#include "device/device_secret_storage.h"

#include "core/proto_util.h"
#include "core/str_cat.h"
#include "host/manager.h"
#include "host/store_tasks.h"
#include "proto/client/secret_store.pb.h"

namespace orvane {

DeviceSecretStorage DeviceSecretStorage::Parse(ByteView record) {
  auto message = ParseProtoOrThrow<client::DeviceSecretStorage>(record);
  // Declared after message, so it is destroyed first, while the field it refers to still exists.
  // The key has been parsed by then.
  const ScopedWipe wipe(*message.mutable_device_key());
  return {DeviceKey::Parse(message.device_key()), OVDeviceID(message.device_id())};
}

SecretBytes DeviceSecretStorage::Serialize() const {
  client::DeviceSecretStorage message;
  message.set_device_key(ToString(device_key_.Serialize()));
  const ScopedWipe wipe(*message.mutable_device_key());
  message.set_device_id(device_id_.str());

  // ByteSizeLong also caches the sizes that the serializing call relies on, so the message must
  // not change between the two.
  SecretBytes record(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(record.data());
  return record;
}

std::string IDeviceSecretStorageCache::key(const UserID& uid, std::string_view device,
                                           std::string_view server, const Options& options) {
  return StrCat("dkc_", uid, "_", device, "_", server, "_", options.is_anonymous, "_",
                options.is_ephemeral);
}

void LocalDeviceSecretStorageCache::Add(const ContextPtr&, const UserID& uid,
                                        std::string_view device, std::string_view server,
                                        const Options& options, const DeviceKey& device_key,
                                        const OVDeviceID& device_id) {
  const std::lock_guard lock(mutex_);
  // Assigns over an existing entry, where emplace would keep the old key.
  entries_.insert_or_assign(key(uid, device, server, options),
                            DeviceSecretStorage(device_key, device_id));
}

std::optional<DeviceSecretStorage> LocalDeviceSecretStorageCache::Get(const ContextPtr&,
                                                                      const UserID& uid,
                                                                      std::string_view device,
                                                                      std::string_view server,
                                                                      const Options& options) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key(uid, device, server, options));
  if (entry == entries_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later Remove or Clear does not reach the
  // caller's entry.
  return entry->second;
}

void LocalDeviceSecretStorageCache::Remove(const ContextPtr&, const UserID& uid,
                                           std::string_view device, std::string_view server,
                                           const Options& options) {
  const std::lock_guard lock(mutex_);
  // Removing a name that is not there does nothing.
  entries_.erase(key(uid, device, server, options));
}

void LocalDeviceSecretStorageCache::Clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
}

void MemoryStoreDeviceSecretStorageCache::Add(const ContextPtr& ctx, const UserID& uid,
                                              std::string_view device, std::string_view server,
                                              const Options& options, const DeviceKey& device_key,
                                              const OVDeviceID& device_id) {
  // The record is serialized here, on the calling thread, so the task needs neither the key nor
  // the id after Add returns.
  manager_->PushOrRunNewTask<MemoryStoreSetTask>(
      ctx, key(uid, device, server, options),
      DeviceSecretStorage(device_key, device_id).Serialize());
}

std::optional<DeviceSecretStorage> MemoryStoreDeviceSecretStorageCache::Get(
    const ContextPtr& ctx, const UserID& uid, std::string_view device, std::string_view server,
    const Options& options) {
  Bytes record;
  // Set up while the record is still empty, so that it acts on every way out: a miss, a parsed
  // record or one that fails to parse.
  const ScopedWipe wipe(record);
  if (!MemoryStoreGetTask::RunSync(*manager_, ctx, key(uid, device, server, options), record)) {
    return std::nullopt;
  }
  // The host's memory only saves a look-up in the stores: an entry that it spoilt is a miss, and
  // the load that follows writes it anew.
  try {
    return DeviceSecretStorage::Parse(record);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void MemoryStoreDeviceSecretStorageCache::Remove(const ContextPtr& ctx, const UserID& uid,
                                                 std::string_view device, std::string_view server,
                                                 const Options& options) {
  manager_->PushOrRunNewTask<MemoryStoreDeleteTask>(ctx, key(uid, device, server, options));
}

}  // namespace orvane
