// The host's secret stores as tasks see them: names carry the deployment's prefix, and every access
// is logged by name. Main thread only, except for the flag.

#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "orvane/stores.h"
#include "platform/bytes.h"

namespace orvane {

class IAppCommon;

// Keeps the secrets of a development deployment apart from the real ones.
std::string get_ss_key_with_prefix(const std::string& key, bool is_dev);

class SecretStoreNaming {
 public:
  void SetIsDev(bool is_dev) { is_dev_ = is_dev; }
  bool is_dev() const { return is_dev_; }

 protected:
  explicit SecretStoreNaming(IAppCommon* app) : app_(app) {}

  // Logs the access and returns the name under which the host knows the entry.
  std::string access(std::string_view operation, const std::string& key) const;

 private:
  IAppCommon* const app_;
  std::atomic<bool> is_dev_ = false;
};

class ManagerSecretStoreWrapper : public ISecretStore, public SecretStoreNaming {
 public:
  ManagerSecretStoreWrapper(ISecretStore* store, IAppCommon* app)
      : SecretStoreNaming(app), store_(store) {}

  void Set(const std::string& key, const Bytes& value) override;
  bool Get(const std::string& key, Bytes* out) override;
  void Delete(const std::string& key) override;

 private:
  ISecretStore& store() const;

  ISecretStore* const store_;
};

class ManagerDedicatedSecretStoreWrapper : public IDedicatedSecretStore, public SecretStoreNaming {
 public:
  // With a null `store` every operation answers the error of CheckUsable.
  ManagerDedicatedSecretStoreWrapper(IDedicatedSecretStore* store, IAppCommon* app)
      : SecretStoreNaming(app), store_(store) {}

  Status CheckUsable() const;

  Status Set(const UserID& uid, const Bytes& value) override;
  ErrorOrResult<Bytes> Get(const UserID& uid) override;
  Status Delete(const UserID& uid) override;

 private:
  IDedicatedSecretStore* const store_;
};

}  // namespace orvane
