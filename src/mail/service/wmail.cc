// The mail service's life cycle, and the requests that have been withdrawn.

#include "mail/service/wmail.h"

#include "mail/finder/sigchain_email_key_finder.h"
#include "mail/service/tasks.h"
#include "storage/contact_storage.h"

namespace orvane::wmail {

const std::shared_ptr<SessionIDGenerator>& SessionIDGenerator::ForProcess() {
  // The language makes the initialisation of a local static thread-safe, so services created at
  // the same time on different threads still get one generator.
  static const auto process = std::make_shared<SessionIDGenerator>();
  return process;
}

Wmail::Wmail()
    : SubService({.source_app = SourceApplication::OV_WMAIL,
                  .handler_type = sigchain_inbox::HandlerType::WMAIL,
                  .log_prefix = "Wmail",
                  .init_name = "InitV2",
                  .init_failure_prefix = "",
                  .late_logger_text = "too late to setLogger",
                  .misuse_code = ExtCode::kNone}) {}

void Wmail::SetSessionIDGenerator(const std::shared_ptr<SessionIDGenerator>& generator) {
  configure(__func__, ExtCode::kNone, [&] {
    // Null is ignored and leaves the generator in place that the service already has, by default
    // the one of the process.
    if (generator) session_id_generator_ = generator;
  });
}

// Has to come between the creation of the GlobalContext and the sign-in: without the former there
// is nowhere to put the finder, and setUpUser installs a SigchainEmailKeyFinder if it finds none.
// A second call on the same context throws as well.
void Wmail::setKeyFinder(std::unique_ptr<IEmailKeyFinder>&& finder) {
  if (GCtx() == nullptr) OV_THROW(kGeneric, kGlobalContext, "GlobalContext is nullptr");
  if (GCtx()->HasEmailKeyFinder()) {
    OV_THROW(kGeneric, kNone, "must be called before InitUserPersistentAuth");
  }
  GCtx()->setEmailKeyFinder(std::move(finder));
}

void Wmail::SetClock(IClock* clock) {
  if (isInited()) GCtx()->setClock(clock);
}

Status Wmail::InitV2(IWmailApp* app) {
  return initialize(app, [app](Manager& manager) { manager.SetWmailApp(app); });
}

// Returns nothing, so a failure shows only in the log; a caller that has to act on it uses InitV2.
// The secret store is ignored.
void Wmail::Init(IWmailApp* app, ISecretStore*) {
  const Status outcome = InitV2(app);
  if (outcome.IsError()) OV_LOG_ERROR(mainThreadCtx(), outcome.GetError().printf());
}

void Wmail::Uninit() {
  uninitialize([](Manager& manager) { manager.SetWmailApp(nullptr); });
}

void Wmail::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                   const std::string& access_token,
                                   const std::string& server_address,
                                   const InitUserPersistentAuthOptions& options) {
  const ContextPtr ctx = mainThreadCtx();
  const Status outcome = invokeWithErrorCapture(__func__, [&] {
    // Rethrowing a returned error skips the identity check and leaves the lambda, so a failed
    // sign-in and a mismatch of user or device end in the same `outcome`.
    InitUserPersistentAuthSync(ctx, options).GetResultOrRethrow();
    requireSignedInAs(uid, hardware_id);
  });
  // Precedes the report, so a failure is reported only after the authentication has been
  // withdrawn.
  if (outcome.IsError()) withdrawAuthentication();
  reportAuthentication(ctx, access_token, server_address, outcome);
}

// Guards against a GlobalContext that already belongs to another user or device. If it holds u1
// and the call gives u2, the error reads "GCtx previously inited with u1 unable to re-init with
// u2".
void Wmail::requireSignedInAs(const UserID& uid, const std::string& hardware_id) const {
  const auto require_same = [](const char* what, const auto& signed_in, const auto& given) {
    if (signed_in == given) return;
    OV_THROW_AS("InitUserPersistentAuth", kGeneric, kNone, "GCtx previously inited ", what, " ",
                signed_in, " unable to re-init with ", given);
  };
  require_same("with", GCtx()->GetUID(), uid);
  require_same("hardware ID", GCtx()->GetHardwareID(), hardware_id);
}

ErrorDesc Wmail::refuseUserNotSignedIn() const {
  return ErrorDesc(ErrorCode::kGeneric, StrCat("InitUserPersistentAuthSync ", kServiceNotSignedIn));
}

void Wmail::setUpUser(const InitUserPersistentAuthOptions& options) {
  constexpr size_t kLoggedIdLength = 5;
  GlobalContext* const gctx = GCtx();
  // Shortens both ids for the log: user "abcdefgh" on device "12345678" gives "[u:abcde d:12345]".
  // An id under five characters is shown whole, as substr stops at the end.
  SetSuffix(StrCat("[u:", gctx->GetUID().str().substr(0, kLoggedIdLength),
                   " d:", gctx->GetHardwareID().substr(0, kLoggedIdLength), "]"));
  if (!gctx->HasContactStorage()) {
    gctx->setContactStorage(std::make_shared<contacts::SQLContactStorage>(gctx));
  }
  // Keeps a finder that setKeyFinder or an earlier sign-in has put there; replacing it would undo
  // the caller's choice.
  if (!gctx->HasEmailKeyFinder()) {
    gctx->setEmailKeyFinder(std::make_shared<SigchainEmailKeyFinder>(gctx));
  }
  const std::lock_guard lock(own_address_mutex_);
  own_address_ = NormalizedWmailAddress(options.email);
}

NormalizedWmailAddress Wmail::ownAddress() const {
  // Returns a copy made under the lock, so a request goes on with one address even if another
  // sign-in replaces the member meanwhile.
  const std::lock_guard lock(own_address_mutex_);
  return own_address_;
}

// Takes the type of the answer from the callback's second argument, which follows the request id,
// so one body serves every withdrawn request. That type must be constructible from an ErrorDesc.
template <typename AnswerTask>
void Wmail::answerWithdrawn(const char* name, const std::string& request_id) const {
  using Outcome = std::tuple_element_t<1, typename AnswerTask::Args>;
  // The explicit return type makes the ErrorDesc convert to the callback's outcome; a deduced one
  // would be ErrorDesc. Capturing the bare pointer `name` suffices because callers pass
  // `__func__`, which has static storage and outlives the asynchronous run.
  const auto body = [name](const ContextPtr&) -> Outcome {
    return ErrorDesc(ErrorCode::kGeneric, StrCat(name, " is deprecated"));
  };
  runAsync<AnswerTask>(name, body, request_id);
}

void Wmail::CreateManifest(const std::string& request_id, const std::string&,
                           const std::vector<std::string>&, const std::vector<std::string>&,
                           const std::vector<ManifestEntry>&, const std::string&,
                           const KeyResolutionOptions&) {
  // `__func__` is the plain method name, so the app reads "CreateManifest is deprecated".
  answerWithdrawn<OnManifestCreatedTask>(__func__, request_id);
}

void Wmail::OpenDecrypterSession(const std::string& request_id, const std::string&,
                                 const std::string&, const std::string&, const std::string&,
                                 const DecryptOptions&) {
  answerWithdrawn<OnOpenDecrypterSessionTask>(__func__, request_id);
}

void Wmail::UserKeys(const std::string& request_id) {
  // NotifyUserKeysTask has no describer, so MailTask writes no log line for this answer.
  answerWithdrawn<NotifyUserKeysTask>(__func__, request_id);
}

void Wmail::GrantDelegateHistoricalAccess(const std::string& request_id, const std::string&,
                                          const std::string&) {
  // This task's describer hides only a success; the error given here is still logged after "false
  // error: ".
  answerWithdrawn<OnGrantDelegateHistoricalAccessTask>(__func__, request_id);
}

}  // namespace orvane::wmail
