#include "host/secret_store_wrappers.h"

#include "core/str_cat.h"
#include "host/app_logger.h"
#include "orvane/app.h"

namespace orvane {

std::string get_ss_key_with_prefix(const std::string& key, bool is_dev) {
  return is_dev ? "dev-" + key : key;
}

std::string SecretStoreNaming::access(std::string_view operation, const std::string& key) const {
  std::string stored_key = get_ss_key_with_prefix(key, is_dev_);
  TellHost(app_, StrCat(operation, ": ", stored_key), LogLevel::kDebug);
  return stored_key;
}

void ManagerSecretStoreWrapper::Set(const std::string& key, const Bytes& value) {
  store().Set(access(__func__, key), value);
}

bool ManagerSecretStoreWrapper::Get(const std::string& key, Bytes* out) {
  return store().Get(access(__func__, key), out);
}

void ManagerSecretStoreWrapper::Delete(const std::string& key) {
  store().Delete(access(__func__, key));
}

ISecretStore& ManagerSecretStoreWrapper::store() const {
  if (store_ == nullptr) orvane_throw_error("no secret store found.");
  return *store_;
}

Status ManagerDedicatedSecretStoreWrapper::CheckUsable() const {
  if (store_ == nullptr) return ErrorDesc(ErrorCode::kGeneric, "no dedicated secret store found.");
  return kSuccess;
}

Status ManagerDedicatedSecretStoreWrapper::Set(const UserID& uid, const Bytes& value) {
  if (store_ == nullptr) return CheckUsable();
  return store_->Set(UserID(access(__func__, uid.str())), value);
}

ErrorOrResult<Bytes> ManagerDedicatedSecretStoreWrapper::Get(const UserID& uid) {
  if (store_ == nullptr) return CheckUsable().GetError();
  return store_->Get(UserID(access(__func__, uid.str())));
}

Status ManagerDedicatedSecretStoreWrapper::Delete(const UserID& uid) {
  if (store_ == nullptr) return CheckUsable();
  return store_->Delete(UserID(access(__func__, uid.str())));
}

}  // namespace orvane
