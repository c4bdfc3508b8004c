// Unlocking a device key takes a read of the secret store and a request to the key server, so a key
// that has been unlocked is kept in memory.

#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "keys/device_key.h"
#include "orvane/ids.h"
#include "orvane/options.h"
#include "platform/bytes.h"

namespace orvane {

class Manager;

// A device's key with its id, which may be empty.
class DeviceSecretStorage {
 public:
  DeviceSecretStorage(DeviceKey device_key, OVDeviceID device_id)
      : device_key_(std::move(device_key)), device_id_(std::move(device_id)) {}

  // The private keys in the clear. Parse throws ProtobufParseException and as DeviceKey::Parse.
  static DeviceSecretStorage Parse(ByteView record);
  SecretBytes Serialize() const;

  const DeviceKey& get_device_key() const { return device_key_; }
  const OVDeviceID& get_device_id() const { return device_id_; }

 private:
  DeviceKey device_key_;
  OVDeviceID device_id_;
};

// Thread-safe. An entry is named by the user, two texts of the caller's choice, and whether the
// options are those of an anonymous or an ephemeral user.
class IDeviceSecretStorageCache {
 public:
  using Options = InitUserPersistentAuthOptions;

  virtual ~IDeviceSecretStorageCache() = default;

  // Replaces what is there.
  virtual void Add(const ContextPtr& ctx, const UserID& uid, std::string_view device,
                   std::string_view server, const Options& options, const DeviceKey& device_key,
                   const OVDeviceID& device_id) = 0;
  // Throws for an entry that does not parse.
  virtual std::optional<DeviceSecretStorage> Get(const ContextPtr& ctx, const UserID& uid,
                                                 std::string_view device, std::string_view server,
                                                 const Options& options) = 0;
  virtual void Remove(const ContextPtr& ctx, const UserID& uid, std::string_view device,
                      std::string_view server, const Options& options) = 0;

  // Hosts keep entries under this name: it must not change.
  static std::string key(const UserID& uid, std::string_view device, std::string_view server,
                         const Options& options);
};

// Keeps the entries itself.
class LocalDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  void Add(const ContextPtr& ctx, const UserID& uid, std::string_view device,
           std::string_view server, const Options& options, const DeviceKey& device_key,
           const OVDeviceID& device_id) override;
  std::optional<DeviceSecretStorage> Get(const ContextPtr& ctx, const UserID& uid,
                                         std::string_view device, std::string_view server,
                                         const Options& options) override;
  void Remove(const ContextPtr& ctx, const UserID& uid, std::string_view device,
              std::string_view server, const Options& options) override;
  void Clear();

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, DeviceSecretStorage> entries_;
};

// Keeps the entries in the host's memory store, where they outlast the entry object. Get waits for
// the main thread; Add and Remove do not.
class MemoryStoreDeviceSecretStorageCache : public IDeviceSecretStorageCache {
 public:
  // Borrows the Manager.
  explicit MemoryStoreDeviceSecretStorageCache(Manager* manager) : manager_(manager) {}

  void Add(const ContextPtr& ctx, const UserID& uid, std::string_view device,
           std::string_view server, const Options& options, const DeviceKey& device_key,
           const OVDeviceID& device_id) override;
  std::optional<DeviceSecretStorage> Get(const ContextPtr& ctx, const UserID& uid,
                                         std::string_view device, std::string_view server,
                                         const Options& options) override;
  void Remove(const ContextPtr& ctx, const UserID& uid, std::string_view device,
              std::string_view server, const Options& options) override;

 private:
  Manager* const manager_;
};

}  // namespace orvane
