#include "net/device_key_request.h"

#include <optional>
#include <vector>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/logging.h"
#include "core/proto_values.h"
#include "core/secret_store_keys.h"
#include "core/user_ids.h"
#include "crypto/labels.h"
#include "crypto/random.h"
#include "host/global_context.h"
#include "host/store_tasks.h"
#include "keys/domain_hashes.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/device_key_post.pb.h"

namespace orvane {
namespace {

constexpr size_t kDeviceIdBytes = 16;

struct StoreEntry {
  std::string key;
  std::optional<UserID> dedicated_store_user = std::nullopt;
};

// In both phases the first entry is where earlier versions kept the key, under the hardware id.
std::vector<StoreEntry> EntriesOf(const GlobalContext& gctx, const UserID& uid, bool phase2) {
  const std::string hardware_id = gctx.GetHardwareID();
  if (!phase2) {
    const InitUserPersistentAuthOptions options = gctx.GetInitAuthOptions();
    return {{getPhase1SecretStoreKeyForDeviceKey(uid, hardware_id, options)},
            {getPhase1SecretStoreKeyForDeviceKeyV2(uid, options)}};
  }
  const InitUserPersistentAuthOptions no_guest;
  return {{getSecretStoreKeyForDeviceKey(uid, hardware_id, no_guest)},
          {getSecretStoreKeyForDeviceKey(uid, kPhase2DeviceKeySuffix, no_guest),
           getDedicatedSecretStoreKeyForDeviceKey(uid, no_guest)},
          {getSecretStoreKeyForIdpDetails(uid)}};
}

}  // namespace

v1::PostDeviceKeyRequest MakeDeviceKeyRequest(const GlobalContext* gctx,
                                              const std::string& device_id, const DeviceKey& key,
                                              const SecretKeySeedBase& kwk, bool is_ephemeral,
                                              bool is_anonymous) {
  const UtcTime now = gctx->GetClock()->UTCnow();
  const UserID uid = gctx->GetUID();
  const Hash32 hash = postDeviceKeySigHash(uid, device_id, now, key.PublicSigningKey());

  v1::PostDeviceKeyRequest request;
  *request.mutable_uid() = ToProto(uid);
  request.mutable_device_id()->set_device_id(device_id);
  *request.mutable_client_time() = ToProto(now);
  request.mutable_device_key()->set_key(key.PublicSigningKey().to_string());
  request.set_client_flag(true);
  request.mutable_sig()->set_sig(key.Sign(labels::kSigPostDeviceKey, hash).to_string());
  request.mutable_kwk()->set_key(ToString(kwk.SeedBytes()));
  if (std::string token = gctx->GetOVClient()->GetAccessToken(); !token.empty()) {
    request.mutable_access_token()->set_token(std::move(token));
  }
  request.set_is_ephemeral(is_ephemeral);
  request.set_is_anonymous(is_anonymous);
  request.set_is_escrow_admin(IsEscrowAdminUID(uid));
  return request;
}

void PostGuestDeviceKey(const ContextPtr& ctx, const GlobalContext* gctx,
                        const InitUserPersistentAuthOptions& options) {
  if (!options.is_ephemeral && !options.is_anonymous) {
    OV_THROW(kGeneric, kNone, "auth options do not suggest a guest user");
  }
  // A guest stores no key, so the key-wrapping key that the server insists on is thrown away.
  gctx->GetOVClient()->PostDeviceKey(
      ctx, MakeDeviceKeyRequest(gctx, hexEncode(GenerateOVDeviceID().str()), ctx->GetDeviceKey(),
                                SecretKeySeedBase::KeyGen(), options.is_ephemeral,
                                options.is_anonymous));
}

std::optional<std::string> DeleteDeviceKeyEntry(const ContextPtr& ctx, const GlobalContext* gctx,
                                                const std::string& key,
                                                const std::optional<UserID>& dedicated_store_user) {
  constexpr std::string_view kFailed = "SecretStoreDeleteTask failed: ";
  try {
    const auto result =
        SecretStoreDeleteTask::RunSync(*gctx->GetManager(), ctx, key, dedicated_store_user);
    if (result.is_success()) return std::nullopt;
    return StrCat(kFailed, result.printf());
  } catch (const ContextCanceledException&) {
    throw;
  } catch (const std::exception& failure) {
    return StrCat(kFailed, failure.what());
  }
}

void ClearDeviceKeyForUser(const ContextPtr& ctx, const GlobalContext* gctx, const UserID& uid,
                           bool phase2, const std::string& kept) {
  const LabelingLogger logger(gctx->GetLog(), __func__);
  std::string last_failure;
  for (const auto& [key, user] : EntriesOf(*gctx, uid, phase2)) {
    if (!kept.empty() && key == kept) continue;
    std::optional<std::string> failure = DeleteDeviceKeyEntry(ctx, gctx, key, user);
    if (!failure) continue;
    last_failure = *std::move(failure);
    OV_LOG_TO(logger, ctx, kError, last_failure);
  }
  if (!last_failure.empty()) {
    throw ClientException(ErrorCode::kGeneric, last_failure, ExtCode::kDeviceKeyNotCleared);
  }
}

OVDeviceID GenerateOVDeviceID() {
  return OVDeviceID(wexabox::random::random_bytes(kDeviceIdBytes));
}

}  // namespace orvane
