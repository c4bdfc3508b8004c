#include "session/merkle_refresh_task.h"

#include "core/clock.h"
#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "host/manager.h"
#include "host/service_tasks.h"
#include "proto/client/secret_store.pb.h"
#include "storage/user_loader.h"
#include "user/device_key_poster.h"
#include "user/user.h"
#include "user/user_fingerprint.h"

namespace orvane {
namespace {

constexpr int kMaxAttempts = 5;
constexpr std::chrono::days kDeviceKeyLifetime(365);
constexpr std::chrono::days kBackupKeyGracePeriod(5);

// The epoch if the chain does not say.
UtcTime KeyTime(const User::Device& device) {
  const UtcTime rotated_at = FromProto(device.rotated_at().timestamp());
  return rotated_at > UtcTime() ? rotated_at : FromProto(device.added_at().timestamp());
}

}  // namespace

MerkleRefreshTask::MerkleRefreshTask(GlobalContext* gctx, DeviceKeyProvider& provider,
                                     std::chrono::milliseconds retry_wait)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "MerkleRefreshTask"),
      provider_(provider),
      kv_store_(gctx),
      retry_wait_(retry_wait) {}

void MerkleRefreshTask::Run(const ContextPtr& ctx) {
  if (!appliesToUser()) return;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0) SleepOrThrowOnCanceled(ctx, retry_wait_);
    if (attemptRefresh(ctx)) return;
  }
}

bool MerkleRefreshTask::appliesToUser() const {
  const InitUserPersistentAuthOptions options = GCtx()->GetInitAuthOptions();
  return !GCtx()->GetUID().empty() && GCtx()->HasUserLoader() && !options.is_ephemeral &&
         !options.is_anonymous;
}

bool MerkleRefreshTask::attemptRefresh(const ContextPtr& ctx) const {
  try {
    const UserPtr user = GetUserLoader()->LoadUser(ctx, LoadUserArg(GCtx()->GetUID())
                                                            .SetNeedFingerprint(true)
                                                            .SetForceLatest()
                                                            .SetEscrowForceLatest(true)
                                                            .SetNeedLoadUserOutState(true));
    // For its effect on the inbox.
    LoadUserSigchainFingerprint(ctx, *user);
    rotateDeviceKeyIfNeeded(ctx, *user);
    return !user->GetLoadUserOutState().key_maintenance_failed();
  } catch (const UserHasNoSigchain&) {
    return true;
  } catch (...) {
    OV_LOG_AS(*this, "Run", ctx, kError,
              ExceptionToErrorDesc("Run", std::current_exception()).printf());
    return false;
  }
}

bool MerkleRefreshTask::deviceKeyIsDue(const User& user, std::optional<UtcTime> key_made_at) const {
  // The chain's times are the key server's word, unsigned: nothing is added to them, which could
  // overflow. A server that dates the key long ago would have it replaced at every refresh, were
  // the device's own note of when it made the key not to agree.
  // A note dated after the device's clock was written while that clock ran ahead, and tells
  // nothing of the key's age: the chain's date decides then, and the rotation it allows writes a
  // true note. Otherwise the key would stay in force for as long as the clock had been ahead.
  const UtcTime now = GetClock()->UTCnow();
  const UtcTime year_ago = now - kDeviceKeyLifetime;
  const UtcTime key_time = KeyTime(user.DeviceEntry(GCtx()->GetOVDeviceID()));
  if (key_time == UtcTime() || key_time > year_ago) return false;
  return !key_made_at || *key_made_at > now || *key_made_at <= year_ago;
}

void MerkleRefreshTask::rotateDeviceKeyIfNeeded(const ContextPtr& ctx, const User& user) const {
  // The stored record is read only once the chain says that the key is old.
  if (!deviceKeyIsDue(user, std::nullopt) ||
      !deviceKeyIsDue(user, GetDeviceKeyPoster()->KeyMadeAt(ctx))) {
    return;
  }

  OV_LOG_INFO(ctx, "performing device rotation");
  try {
    // Judged again once the rotation has its lock: another may have ended meanwhile.
    const bool rotated = GetDeviceKeyPoster()->RotateDeviceKeyIfDue(
        ctx, provider_, [this](const User& latest, std::optional<UtcTime> key_made_at) {
          return deviceKeyIsDue(latest, key_made_at);
        });
    if (!rotated) OV_LOG_INFO(ctx, "the device key was rotated meanwhile");
    ctx->SetDeviceKey(provider_.GetDeviceKey());
  } catch (...) {
    OV_LOG_INFO(ctx, "unable to rotate device key: ",
                ExceptionToErrorDesc(__func__, std::current_exception()).printf());
    throw;
  }
}

void MerkleRefreshTask::notifyNeedBackupKey(const ContextPtr& ctx, const User& user) const {
  // With no active device there is nobody to ask, and with several a key is not the only way back.
  const User::Devices active = user.GetActiveDevices();
  if (active.size() != 1) return;
  const UtcTime added_at = FromProto(active.at(0).added_at().timestamp());
  if (added_at > GetClock()->UTCnow() - kBackupKeyGracePeriod) return;

  const std::string key = needBackupKeyNotificationStorageKey(GCtx());
  const uint64_t device_count = user.GetAllDevices().size();
  client::NeedBackupKeyNotification last;
  if (Bytes stored; kv_store_.Get(ctx, key, &stored) && last.ParseFromString(ToString(stored)) &&
                    last.device_count() == device_count) {
    return;
  }

  GetManager()->PushNewTask<NotifyNeedBackupKeyTask>(ctx);
  client::NeedBackupKeyNotification notice;
  notice.set_device_count(device_count);
  kv_store_.Set(ctx, key, protoSerializeToBytes(notice));
}

std::string needBackupKeyNotificationStorageKey(const GlobalContext* gctx) {
  return "bak_notif_-" + gctx->GetUID().str() + "-" + gctx->GetOVDeviceID().str();
}

}  // namespace orvane
