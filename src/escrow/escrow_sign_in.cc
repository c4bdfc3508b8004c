// Signing the administrator in, and out again when the device has been revoked.

#include <optional>

#include "core/chain_types.h"
#include "core/user_ids.h"
#include "escrow/escrow_service.h"
#include "net/orvaned_client.h"
#include "session/user_setup.h"
#include "sigchain/account_chain.h"
#include "storage/kv_store.h"
#include "user/post_link.h"

namespace orvane {
namespace {

using Options = InitUserPersistentAuthOptions;

// The escrow device is named after the Service's, and is of its kind.
Options AdminOptions(Options given, const Options& service) {
  given.device_name = service.device_name + " - " + given.escrow_service_email;
  given.device_type = service.device_type;
  given.enable_pqc = service.enable_pqc;
  return given;
}

void RequireCompleteOptions(const Options& given, const Options& service) {
  if (given.escrow_service_account_id.empty() || given.escrow_service_email.empty() ||
      service.device_name.empty() || service.device_type == DeviceType::NONE) {
    OV_THROW_AS("operator()", kGeneric, kNone,
                "cannot initialize escrow service without escrow service account_id, and emailand "
                "service device_name, and device_type option set");
  }
}

// The id of an administrator whom the set-up has made but not yet announced to the key server, kept
// in the Service user's database: until the account's chain names them, nothing else does.
class UnannouncedAdmin {
 public:
  UnannouncedAdmin(GlobalContext* service_gctx, const std::string& account_id)
      : store_(service_gctx), key_("unannounced_escrow_admin:" + account_id) {}

  std::optional<UserID> Get(const ContextPtr& ctx) const {
    Bytes stored;
    if (!store_.Get(ctx, key_, &stored) || stored.empty()) return std::nullopt;
    return UserID(ToString(stored));
  }
  void Keep(const ContextPtr& ctx, const UserID& admin) const {
    store_.Set(ctx, key_, ToBytes(admin.str()));
  }
  void Forget(const ContextPtr& ctx) const { store_.Delete(ctx, key_); }

 private:
  const localstorage::Permanent store_;
  const std::string key_;
};

// What names the administrator and the stored key, or shapes the device that is made.
bool SameAdmin(const Options& a, const Options& b) {
  return a.is_ephemeral == b.is_ephemeral && a.is_anonymous == b.is_anonymous &&
         a.escrow_service_account_id == b.escrow_service_account_id &&
         a.escrow_service_email == b.escrow_service_email && a.device_name == b.device_name &&
         a.device_type == b.device_type && a.enable_pqc == b.enable_pqc;
}

bool IsPermissionDenied(const ErrorDesc& error) {
  const auto response = error.get_info_as<HTTPResponseExceptionInfo>();
  return response && response->get_api_code() == OrvanedErrorCode::kPermissionDenied;
}

}  // namespace

void EscrowService::InitUserPersistentAuth(const Options& options) {
  SignInRequest request;
  if (service_user_context_ != nullptr) {
    request.uid = serviceGCtx()->GetUID();
    request.hardware_id = serviceGCtx()->GetHardwareID();
    if (serviceGCtx()->HasOVClient()) {
      request.access_token = serviceGCtx()->GetOVClient()->GetAccessToken();
      request.server_address = serviceGCtx()->GetOVClient()->GetAddress();
    }
  }
  InitUserPersistentAuth(request.uid, request.hardware_id, request.access_token,
                         request.server_address, options);
}

void EscrowService::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                           const std::string& access_token,
                                           const std::string& server_address,
                                           const Options& options) {
  const SignInRequest request{uid, hardware_id, access_token, server_address};
  const ContextPtr ctx = mainThreadCtx();
  ctx->SetBoolValue(kInitializationFlow, true);
  if (!admitSignIn(ctx, request)) return;
  const Status begun =
      invokeWithErrorCapture(__func__, [&] { beginSignIn(ctx, request, options); });
  if (begun.IsError()) answerSignIn(ctx, request, begun);
}

void EscrowService::beginSignIn(const ContextPtr& ctx, const SignInRequest& request,
                                const Options& options) {
  // The runtime keeps the database and the caches of the device that has been revoked.
  if (runtime().logged_out) {
    throw ClientException(ErrorCode::kGeneric,
                          "cannot sign in after a logout: call Uninit and Init first");
  }
  // The logout deletes the record that the options of the first sign-in name.
  const Options admin_options = AdminOptions(options, serviceGCtx()->GetInitAuthOptions());
  const bool has_user = GetDeviceKeyProvider().HasDeviceKey() || GCtx()->HasDBConn();
  if (has_user && !SameAdmin(admin_options, GCtx()->GetInitAuthOptions())) {
    throw ClientException(ErrorCode::kGeneric,
                          "cannot sign in again with other options: call Uninit and Init first");
  }
  GCtx()->setHardwareID(request.hardware_id);
  GCtx()->setInitAuthOptions(admin_options);
  LogIfTokenEmpty(*this, "InitUserPersistentAuth", ctx, request.access_token);
  ConnectToKeyServer(GCtx(), GetCurly(), request.access_token, request.server_address);

  pushJob(ctx, [this, request, options](const ContextPtr& worker_ctx) {
    const std::lock_guard lock(user_mutex_);
    const Status outcome = invokeWithErrorCapture(
        "OnInitUserPersistentAuth", [&] { signIn(worker_ctx, request.uid, options); });
    answerSignIn(worker_ctx, request, outcome);
  });
}

void EscrowService::signIn(const ContextPtr& ctx, const UserID& service_uid,
                           const Options& options) {
  if (GCtx()->IsInitedAndAuthed()) return;
  RequireCompleteOptions(options, serviceGCtx()->GetInitAuthOptions());
  // A key that an earlier attempt has loaded belongs to the id that it was loaded for.
  if (!GetDeviceKeyProvider().HasDeviceKey()) {
    GCtx()->setUID(findEscrowAdmin(ctx, options.escrow_service_account_id, service_uid));
  }
  installUserComponents(ctx, ensureDeviceKey(ctx));
  {
    // A set-up that an earlier run left half-way still owes the key server its notice.
    const std::lock_guard lock(provisioning_mutex_);
    unfinished_set_up_.notice_unsent =
        UnannouncedAdmin(serviceGCtx(), options.escrow_service_account_id).Get(ctx) ==
        GCtx()->GetUID();
  }
  ensureMerkleRefreshTask(ctx);
  markAuthed(ctx);
}

std::optional<UserID> EscrowService::namedEscrowAdmin(const ContextPtr& ctx,
                                                      const std::string& account_id,
                                                      const UserID& service_uid,
                                                      bool force_latest) const {
  const ContextPtr service_ctx =
      service_user_context_->GetDeviceKeyProvider()->WorkerCtx(SourceApplication::NONE);
  service_ctx->SetLogTrace(ctx->LogTrace());
  service_ctx->SetCanceler(ctx->GetCanceler());
  const account_sigchain::State account = serviceGCtx()->GetUserLoader()->LoadAccountChain(
      service_ctx, account_id, service_uid, force_latest);
  const GroupMember admin = GroupMemberFromProto(account.get_escrow_admin());
  if (admin.type != GroupMemberType::USER || admin.id.empty()) return std::nullopt;
  return UserID(admin.id);
}

// An account without an administrator gets a new virtual user, whom the set-up then makes known.
// Until it has, a restart finds the same one again rather than making a second.
UserID EscrowService::findEscrowAdmin(const ContextPtr& ctx, const std::string& account_id,
                                      const UserID& service_uid) const {
  const UnannouncedAdmin unannounced(serviceGCtx(), account_id);
  if (std::optional<UserID> named =
          namedEscrowAdmin(ctx, account_id, service_uid, /*force_latest=*/false)) {
    unannounced.Forget(ctx);
    return *std::move(named);
  }
  if (std::optional<UserID> kept = unannounced.Get(ctx)) return *std::move(kept);
  UserID fresh = GenerateEscrowAdminUserID();
  unannounced.Keep(ctx, fresh);
  return fresh;
}

// The key server may answer that it took the notice and keep it back: the id is kept until the
// account's chain names the administrator, or a restart would make a second one.
void EscrowService::confirmAnnounced(const ContextPtr& ctx) const {
  const std::string& account_id = GCtx()->GetInitAuthOptions().escrow_service_account_id;
  const std::optional<UserID> named =
      namedEscrowAdmin(ctx, account_id, serviceGCtx()->GetUID(), /*force_latest=*/true);
  if (named != GCtx()->GetUID()) {
    OV_THROW_AS("NotifyAccountEscrowAdmin", kSigchainChangedSinceReview, kChainState,
                "the key server took the notice, but the account's chain does not name the "
                "administrator");
  }
  UnannouncedAdmin(serviceGCtx(), account_id).Forget(ctx);
}

// Only the key server's refusal of the id calls for another. A failure that merely passes must not
// put a stranger in the place of the account's administrator.
EscrowService::SavedInbox EscrowService::ensureDeviceKey(const ContextPtr& ctx) {
  SavedInbox saved_inbox;
  bool id_refused = false;
  const auto post = [&](const ContextPtr& post_ctx) {
    id_refused = false;
    saved_inbox =
        phase2Poster()
            .EnsureDeviceKeyImpl(post_ctx, GetDeviceKeyProvider(), GCtx()->GetInitAuthOptions())
            .sigchain_inbox_state;
  };
  const auto before_retry = [&](const ContextPtr& retry_ctx) {
    if (!id_refused) return;
    GCtx()->setUID(GenerateEscrowAdminUserID());
    UnannouncedAdmin(serviceGCtx(), GCtx()->GetInitAuthOptions().escrow_service_account_id)
        .Keep(retry_ctx, GCtx()->GetUID());
  };
  const auto is_refusal = [&](const ErrorDesc& e) { return id_refused = IsPermissionDenied(e); };
  sigchain_utils::PostLinkWithRetry(GCtx(), ctx, "EnsureDeviceKey", post, before_retry, is_refusal);
  return saved_inbox;
}

bool EscrowService::InitUserPersistentAuthComplete(const UserID& uid) {
  const std::lock_guard lock(init_mutex_);
  return isInitedAndAuthedLocked() && GCtx()->GetUID() == uid;
}

void EscrowService::UpdateAccessToken(const std::string& access_token) {
  if (!isInitedAndAuthed()) return;
  LogIfTokenEmpty(*this, __func__, mainThreadCtx(), access_token);
  GetOVClient()->UpdateAccessToken(access_token);
  GetServiceHandler()->SetEscroweeGlobalContextsWAKs(access_token);
}

// A key that could not be deleted does not keep the host from hearing that the device is revoked,
// except during a sign-in: that fails instead, or the next one would find the dead key again.
void EscrowService::handleOnLogoutAndDeprovision(const ContextPtr& ctx) {
  if (!isInited()) return;
  // The load finds the revocation, and then the provisioning check that made the load.
  if (runtime().logged_out && !GetDeviceKeyProvider().HasDeviceKey()) return;
  try {
    GetDeviceKeyPoster()->ClearDeviceKeyLocal(ctx, GetDeviceKeyProvider());
  } catch (const ClientException& e) {
    if (e.get_ext_code() != ExtCode::kDeviceKeyNotCleared) {
      OV_LOG_ERROR(ctx, "Failed with exception: ", e.ToErrorDesc().printf());
      return;
    }
    if (ctx->IsTrue(kInitializationFlow)) throw;
    OV_LOG_ERROR(ctx, "Failed to clear device key: ", e.ToErrorDesc().printf());
  }
  notifyLogout(ctx);
}

}  // namespace orvane
