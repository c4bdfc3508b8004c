#include "core/secret_store_keys.h"

#include "core/hex.h"
#include "core/str_cat.h"
#include "crypto/sha256.h"
#include "orvane/options.h"

namespace orvane {
namespace {

constexpr std::string_view kPhase1DeviceKeyPrefix = "WDK1";
constexpr std::string_view kDeviceKeyPrefix = "WDK2";
constexpr std::string_view kIdpDetailsPrefix = "WIDPD";

bool IsTransientUser(const InitUserPersistentAuthOptions& options) {
  return options.is_anonymous || options.is_ephemeral;
}

}  // namespace

std::string getSecretStoreKeyForPrefix(std::string_view prefix, const UserID& uid,
                                       std::string_view suffix,
                                       const InitUserPersistentAuthOptions& options) {
  std::string material = StrCat(uid, ":", suffix);
  if (IsTransientUser(options)) {
    material += StrCat(":", options.is_anonymous, ":", options.is_ephemeral);
  }
  return StrCat(prefix, ":", hexEncode(wexabox::sha256::sha256(material)));
}

std::string getPhase1SecretStoreKeyForDeviceKey(const UserID& uid, std::string_view hardware_id,
                                                const InitUserPersistentAuthOptions& options) {
  return getSecretStoreKeyForPrefix(kPhase1DeviceKeyPrefix, uid, hardware_id, options);
}

std::string getPhase1SecretStoreKeyForDeviceKeyV2(const UserID& uid,
                                                  const InitUserPersistentAuthOptions& options) {
  return getSecretStoreKeyForPrefix(kPhase1DeviceKeyPrefix, uid, "", options);
}

std::string getSecretStoreKeyForDeviceKey(const UserID& uid, std::string_view suffix,
                                          const InitUserPersistentAuthOptions& options) {
  return getSecretStoreKeyForPrefix(kDeviceKeyPrefix, uid, suffix, options);
}

std::string getSecretStoreKeyForIdpDetails(const UserID& uid) {
  return getSecretStoreKeyForPrefix(kIdpDetailsPrefix, uid, "", InitUserPersistentAuthOptions());
}

std::optional<UserID> getDedicatedSecretStoreKeyForDeviceKey(
    const UserID& uid, const InitUserPersistentAuthOptions& options) {
  if (IsTransientUser(options)) return std::nullopt;
  return uid;
}

}  // namespace orvane
