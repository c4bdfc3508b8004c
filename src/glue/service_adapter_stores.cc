/*
 * Implements the library's two secret stores on what the host offers. Secrets under a plain key go
 * to the sinks: writes and deletions reach all of them, and a read takes the first that has a
 * value. Secrets under a user go to the host's dedicated store as URL-safe base64 text, by way of
 * WithDedicatedEntry, which reports a missing store or an empty user as an error.
 */
#include "core/base64.h"
#include "glue/host_platform.h"
#include "glue/service_adapter.h"
#include "platform/bytes.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

// Runs `access` on the user's entry of the host's dedicated store.
template <typename Result, typename Access>
Result WithDedicatedEntry(const UserID& uid, const char* empty_uid_message, const Access& access) {
  // Looked up on each call, so a store that the host supplies later is found. Its absence is
  // reported ahead of an empty user.
  Kvq::IDedicatedSecretStore* store = Kvq::GetDedicatedSecretStoreImpl();
  if (store == nullptr) return ErrorDesc(ErrorCode::kGeneric, "Kvq::IDedicatedSecretStore is NULL");
  if (uid.empty()) return ErrorDesc(ErrorCode::kGeneric, empty_uid_message);
  // Stored keys have this spelling.
  return access(*store, Kvq::CStringT("DedicatedSecreteStore" + uid.str()));
}

}  // namespace

void WxHvService::Set(const std::string& key, const Bytes& value) {
  // Uses sinks_ directly, not answerSinks, so secrets can still be stored while a run is ending.
  sinks_.Relay([&](IWxHvServiceSink& sink) { sink.SetSecret(key, value.data(), value.size()); });
}

bool WxHvService::Get(const std::string& key, Bytes* out) {
  bool found = false;
  sinks_.Relay([&](IWxHvServiceSink& sink) {
    const uint8_t* value = nullptr;
    uint64_t size = 0;
    // A visit cannot be stopped early, so later sinks are passed over once one has answered.
    if (found || sink.GetSecret(key, &value, &size) == 0) return;
    found = true;
    // Copied during the call, while the sink's pointer is at hand. If no sink answers, the output
    // is left as it was.
    out->assign(value, value + size);
  });
  return found;
}

void WxHvService::Delete(const std::string& key) {
  sinks_.Relay([&](IWxHvServiceSink& sink) { sink.DeleteSecret(key); });
}

Status WxHvService::Set(const UserID& uid, const Bytes& value) {
  return WithDedicatedEntry<Status>(
      uid, "uid or bytes is empty", [&](auto& store, const auto& key) -> Status {
        if (store.Set(key, base64::encode_url(value))) return kSuccess;
        return ErrorDesc(ErrorCode::kGeneric, "failed to write to Kvq::IDedicatedSecretStore");
      });
}

ErrorOrResult<Bytes> WxHvService::Get(const UserID& uid) {
  using Result = ErrorOrResult<Bytes>;
  return WithDedicatedEntry<Result>(uid, "uid is empty",
                                    [](auto& store, const auto& key) -> Result {
                                      auto decoded = DecodeFromBase64URL(store.Get(key).bytes());
                                      if (decoded.IsError())
                                        return ErrorDesc(ErrorCode::kGeneric, "invalid base64");
                                      // The returned copy is made before this local is destroyed,
                                      // so the wipe comes after it.
                                      const ScopedWipe wipe(decoded.GetResult());
                                      return ToBytes(decoded.GetResult());
                                    });
}

Status WxHvService::Delete(const UserID& uid) {
  return WithDedicatedEntry<Status>(uid, "uid is empty", [](auto& store, const auto& key) {
    store.Delete(key);
    return kSuccess;
  });
}

}  // namespace WxJqHvCryptoNS
