// Signing the user in, and out again when the device has been revoked.

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "escrow/escrow_service.h"
#include "net/orvaned_client.h"
#include "net/telemetry.h"
#include "service/service.h"
#include "session/user_setup.h"
#include "user/user.h"

namespace orvane {
namespace {

using KeyLoad = Phase2LocalDeviceKeyPoster::EnsureDeviceKeyResult;

// A store that fails at times, or a new key on a machine that has had one: either its sentinel file
// is there, or the chain has seen the device's name before.
bool SuggestsLostKey(const KeyLoad& load, uint32_t name_version) {
  if (load.diagnostics.retry_count > 0) return true;
  return load.result == KeyLoad::Result::NEW_KEY_CREATED &&
         (name_version >= 2 || load.diagnostics.sentinel_file);
}

v1::DeviceKeyPosterEvent MakePosterEvent(const GlobalContext& gctx, const KeyLoad& load,
                                         uint32_t name_version) {
  constexpr int32_t kFixedCode = 4;
  v1::DeviceKeyPosterEvent event;
  *event.mutable_uid() = ToProto(gctx.GetUID());
  *event.mutable_device_id() = ToProto(OVDeviceID(gctx.GetOVDeviceID().ToHexString()));
  event.set_device_name_version(name_version);
  event.set_fixed_code(kFixedCode);

  auto& diagnostics = *event.mutable_diagnostics();
  diagnostics.set_result(static_cast<int32_t>(load.result));
  diagnostics.set_corrupted(load.diagnostics.corrupted);
  diagnostics.set_legacy(load.diagnostics.legacy);
  diagnostics.set_partial(load.diagnostics.partial);
  diagnostics.set_no_key_in_slots(load.diagnostics.no_key_in_slots);
  diagnostics.set_retry_count(load.diagnostics.retry_count);
  diagnostics.set_sentinel_file(load.diagnostics.sentinel_file);
  diagnostics.set_dss_usable(load.diagnostics.dss_usable);
  diagnostics.set_kwk_unavailable(load.diagnostics.kwk_unavailable);
  return event;
}

// What names the device's stored key, or shapes the device that is made. The reason only says who
// asked, and may differ from one sign-in to the next.
bool SameDevice(const InitUserPersistentAuthOptions& a, const InitUserPersistentAuthOptions& b) {
  return a.is_ephemeral == b.is_ephemeral && a.is_anonymous == b.is_anonymous &&
         a.enable_pqc == b.enable_pqc && a.device_name == b.device_name &&
         a.device_type == b.device_type;
}

bool IsKeyNotCleared(const ErrorDesc& error) {
  const auto info = error.get_info_as<InternalErrorExceptionInfo>();
  return info && info->get_ext_code() == ExtCode::kDeviceKeyNotCleared;
}

}  // namespace

void Service::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                     const std::string& access_token,
                                     const std::string& server_address,
                                     const InitUserPersistentAuthOptions& options) {
  const SignInRequest request{uid, hardware_id, access_token, server_address};
  const ContextPtr ctx = mainThreadCtx();
  ctx->SetBoolValue(kInitializationFlow, true);
  if (!admitSignIn(ctx, request)) return;

  if (const std::optional<std::string> reason = reasonToRefuse(uid, options)) {
    answerSignIn(ctx, request, ErrorDesc(ErrorCode::kGeneric, *reason));
    return;
  }
  const Status begun =
      invokeWithErrorCapture(__func__, [&] { beginSignIn(ctx, request, options); });
  if (begun.IsError()) answerSignIn(ctx, request, begun);
}

std::optional<std::string> Service::reasonToRefuse(
    const UserID& uid, const InitUserPersistentAuthOptions& options) const {
  using Reason = InitUserPersistentAuthOptions::Reason;
  if (options.device_name.empty()) {
    return "cannot initialize service without device_name option set";
  }
  if (options.reason == Reason::EXISTING_SIGCHAIN ||
      options.reason == Reason::EXISTING_DEVICE_KEY) {
    return "cannot initialize with reason: " + to_string(options.reason);
  }

  // The runtime keeps the key and the database of the user whom it has served. In this order, the
  // checks cannot miss a sign-in that ends between them.
  if (runtime().logged_out) return "cannot sign in after a logout: call Uninit and Init first";
  const bool has_user =
      pending_sign_ins_ > 0 || GCtx()->HasDBConn() || GetDeviceKeyProvider().HasDeviceKey();
  if (has_user && uid != GCtx()->GetUID()) {
    return "cannot sign in as another user: call Uninit and Init first";
  }
  // The session's key and record are named by the options it was signed in with; the logout
  // deletes what they name.
  if (has_user && !SameDevice(options, GCtx()->GetInitAuthOptions())) {
    return "cannot sign in again with other options: call Uninit and Init first";
  }
  return std::nullopt;
}

void Service::beginSignIn(const ContextPtr& ctx, const SignInRequest& request,
                          const InitUserPersistentAuthOptions& options) {
  GCtx()->setUID(request.uid);
  GCtx()->setHardwareID(request.hardware_id);
  GCtx()->setInitAuthOptions(options);
  LogIfTokenEmpty(*this, "InitUserPersistentAuth", ctx, request.access_token);
  ConnectToKeyServer(GCtx(), GetCurly(), request.access_token, request.server_address);

  ++pending_sign_ins_;
  try {
    pushJob(ctx, [this, request, options](const ContextPtr& worker_ctx) {
      const std::lock_guard lock(user_mutex_);
      const Status outcome =
          invokeWithErrorCapture("OnInitUserPersistentAuth", [&] { signIn(worker_ctx, options); });
      --pending_sign_ins_;
      answerSignIn(worker_ctx, request, outcome);
    });
  } catch (...) {
    --pending_sign_ins_;
    throw;
  }
}

void Service::signIn(const ContextPtr& ctx, const InitUserPersistentAuthOptions& options) {
  if (GCtx()->IsInitedAndAuthed()) return;
  ensure_device_key_result_ =
      phase2Poster().EnsureDeviceKeyImpl(ctx, GetDeviceKeyProvider(), options);
  // Throws without an id, after which the database is named.
  GCtx()->GetOVDeviceID();
  installUserComponents(ctx, ensure_device_key_result_->sigchain_inbox_state);
  markAuthed(ctx);
}

bool Service::InitUserPersistentAuthComplete(const UserID& uid) {
  const std::lock_guard lock(init_mutex_);
  return isInitedAndAuthedLocked() && GCtx()->GetUID() == uid;
}

OVDeviceID Service::GetOVDeviceID() const {
  const std::lock_guard lock(init_mutex_);
  return isInitedAndAuthedLocked() ? GCtx()->GetOVDeviceIDAllowEmpty() : OVDeviceID();
}

void Service::UpdateAccessToken(const std::string& access_token) {
  if (!isInitedAndAuthed()) return;
  LogIfTokenEmpty(*this, __func__, mainThreadCtx(), access_token);
  GetOVClient()->UpdateAccessToken(access_token);
  for (const auto& escrow : escrow_services_) escrow->UpdateAccessToken(access_token);
}

// A key that could not be deleted does not keep the host from hearing that the device is revoked,
// except during a sign-in: that fails instead, or the next one would find the dead key again.
void Service::broadcastOnLogoutAndDeprovision(const ContextPtr& ctx) {
  if (!isInited()) return;
  // The load finds the revocation, and then the provisioning check that made the load.
  if (runtime().logged_out && !GetDeviceKeyProvider().HasDeviceKey()) return;
  const Status outcome = invokeWithErrorCapture(__func__, [&] {
    try {
      GetDeviceKeyPoster()->ClearDeviceKeyLocal(ctx, GetDeviceKeyProvider());
    } catch (const ClientException& e) {
      if (!IsKeyNotCleared(e.ToErrorDesc()) || ctx->IsTrue(kInitializationFlow)) throw;
      OV_LOG_AS(*this, "broadcastOnLogoutAndDeprovision", ctx, kError,
                "Failed to clear device key, still proceeding with logout: ", e.get_error_msg());
    }
    notifyLogout(ctx);
  });
  if (!outcome.IsError()) return;
  if (IsKeyNotCleared(outcome.GetError())) RethrowErrorDesc(outcome.GetError());
  OV_LOG_ERROR(ctx,
               "Service: broadcastOnLogoutAndDeprovision failed: ", outcome.GetError().printf());
}

// `user` is null if there is no chain yet.
void Service::checkUserDeviceKeyForTelemetry(const ContextPtr& ctx, const User* user) const {
  std::unique_lock lock(user_mutex_);
  const std::optional<KeyLoad> load = ensure_device_key_result_;
  lock.unlock();
  if (!load) {
    OV_LOG_ERROR(ctx, "no EnsureDeviceKeyImpl diagnostics");
    return;
  }

  uint32_t name_version = 0;
  if (user != nullptr) {
    const User::Device* const device =
        user->FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo);
    if (device == nullptr) {
      OV_LOG_INFO(ctx, "user is not provisioned");
      return;
    }
    name_version = device->name().version().version();
  }
  if (!SuggestsLostKey(*load, name_version)) return;

  OV_LOG_INFO(ctx, "Device name version is ", name_version);
  OV_LOG_INFO(ctx, "EnsureDeviceKeyImpl returned: ", to_string(load->result), ", ",
              to_string(load->diagnostics));
  GetTelemetry()->QueueDeviceKeyPosterEvent(ctx, MakePosterEvent(*GCtx(), *load, name_version));
}

}  // namespace orvane
