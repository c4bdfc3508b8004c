// The free functions of orvane/service.h, which need no service.

#include <optional>

#include "core/base64.h"
#include "core/exceptions.h"
#include "core/hex.h"
#include "core/secret_store_keys.h"
#include "device/phase2_device_key_poster.h"
#include "host/secret_store_wrappers.h"
#include "net/device_key_request.h"
#include "net/rest_orvaned_client.h"
#include "orvane/service.h"

namespace orvane {
namespace {

// Empty when the store could not be read, which says nothing of the key. Bytes that are no record
// hold no key: a sign-in passes them over.
std::optional<bool> HoldsDeviceKey(IDedicatedSecretStore& store, const UserID& uid, bool is_dev) {
  const ErrorOrResult<Bytes> record = store.Get(UserID(get_ss_key_with_prefix(uid.str(), is_dev)));
  if (record.IsError()) return std::nullopt;
  return IsDeviceKeyRecord(record.GetResult());
}

std::optional<bool> HoldsDeviceKey(ISecretStore& store, const UserID& uid, bool is_dev) {
  const std::string name = getSecretStoreKeyForDeviceKey(uid, kPhase2DeviceKeySuffix, {});
  Bytes record;
  if (!store.Get(get_ss_key_with_prefix(name, is_dev), &record)) return std::nullopt;
  return IsDeviceKeyRecord(record);
}

}  // namespace

ErrorOrResult<bool> UserHasDeviceKey(const UserID&, ISecretStore*, IDedicatedSecretStore*) {
  return invokeWithErrorCapture(__func__,
                                []() -> bool { orvane_throw_unimplemented("UserHasDeviceKey"); });
}

ErrorOrResult<bool> UserHasDeviceKey(const UserID& uid, ISecretStore* secret_store,
                                     IDedicatedSecretStore* dedicated_store,
                                     const std::string& keyserver_address) {
  return invokeWithErrorCapture(__func__, [&] {
    const bool is_dev = RESTOrvanedClient::ParseForIsDev(keyserver_address);
    const std::optional<bool> dedicated =
        dedicated_store ? HoldsDeviceKey(*dedicated_store, uid, is_dev) : false;
    if (dedicated == true) return true;
    const std::optional<bool> main =
        secret_store ? HoldsDeviceKey(*secret_store, uid, is_dev) : false;
    if (main == true) return true;
    if (!dedicated || !main) {
      OV_THROW_INTERNAL(kGeneric, kSecretStoreAccess,
                        "a secret store could not be read to find the device key");
    }
    return false;
  });
}

std::string EncodeToHex(const std::string& bytes) { return hexEncode(bytes); }

ErrorOrResult<std::string> DecodeFromHex(const std::string& text) {
  return invokeWithErrorCapture(__func__, [&] { return hexDecodeToString(text); });
}

std::string EncodeToBase64URL(const std::string& bytes) { return base64::encode_url(bytes); }

ErrorOrResult<std::string> DecodeFromBase64URL(const std::string& text) {
  return invokeWithErrorCapture(__func__, [&] { return base64::decode_url_strict(text); });
}

}  // namespace orvane
