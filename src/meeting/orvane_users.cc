// Signing users in for meetings. That takes a device key and little else: no database, and no
// sigchain.

#include <algorithm>
#include <optional>
#include <ranges>
#include <set>
#include <utility>

#include "core/exceptions.h"
#include "core/fqdn.h"
#include "core/push_task.h"
#include "core/user_ids.h"
#include "device/phase1_device_key_poster.h"
#include "host/common_tasks.h"
#include "host/meeting_tasks.h"
#include "idp/idp_manager.h"
#include "meeting/meeting.h"
#include "meeting/meeting_adapter.h"
#include "meeting/orvane.h"
#include "net/performance_instrumenter.h"
#include "net/rest_orvaned_client.h"
#include "net/server_keys.h"
#include "net/telemetry.h"
#include "orvane/settings.h"

namespace orvane {
namespace {

using Options = InitUserPersistentAuthOptions;

// What finishSignIn learns of a failed device key: the text for the host, and whether a sign-in as
// a guest may be tried instead.
struct DeviceKeyFailure {
  std::string text;  // Hosts parse it.
  bool allows_guest_retry = false;
};

// Runs on the worker. An exception from the poster's call comes back as a failure, and nullopt
// means success. It has to run before finishSignIn stores the new options, because it compares
// them with those of the last sign-in.
std::optional<DeviceKeyFailure> EnsureDeviceKey(const ContextPtr& ctx, const LabelingLogger& logger,
                                                const MeetingUser& user, const Options& options) {
  constexpr int kFirstErrorStatus = 400;
  constexpr int kHttp = ErrorCode::kDeviceKeyHttpFailure;
  constexpr int kInternal = ErrorCode::kDeviceKeySigchainFailure;
  constexpr int kOther = ErrorCode::kUninitialized;
  constexpr const char* kFailed = "ensureDeviceKey failed: ";
  const auto log = [&](const char* text, const std::exception& error) {
    OV_LOG_AS(logger, "InitUserPersistentAuth", ctx, kError, text, error.what());
  };

  IDeviceKeyPoster& poster = *user.gctx()->GetDeviceKeyPoster();
  // The key in the provider is the last sign-in's. A guest's, kept in the clear and known to no
  // server, is never the same user's own, nor the other way round.
  const Options& before = user.gctx()->GetInitAuthOptions();
  // For example, going from a guest (both flags true) to an ordinary user (both false) drops the
  // key, while a repeated sign-in with equal flags leaves it in the provider.
  if (before.is_anonymous != options.is_anonymous || before.is_ephemeral != options.is_ephemeral) {
    user.provider()->SetDeviceKey(nullptr);
  }
  // The first handler that matches wins, so the specific types come first: the last one would take
  // them all.
  try {
    poster.EnsureDeviceKey(ctx, *user.provider(), options);
    return std::nullopt;
  } catch (const HTTPResponseException& error) {
    // A status of 400 or more counts as a refusal and clears the poster's cache; below that the
    // cache is left alone. A guest retry is allowed in both cases.
    const bool refused = error.get_http_status() >= kFirstErrorStatus;
    log(refused ? "ensureDeviceKey failed, clearing device key cache: " : kFailed, error);
    if (refused) poster.ClearCache(ctx, *user.provider());
    // With status 403 and API code 5 the text is the number of kHttp followed by "(403,5 setting
    // should_guest_retry=true)".
    return {{StrCat(kHttp, "(", error.get_http_status(), ",",
                    static_cast<int>(error.get_api_code()), " setting should_guest_retry=true)"),
             true}};
  } catch (const SigchainServerError& error) {
    log("ensureDeviceKey failed SigchainServerError: ", error);
    return {{StrCat(kInternal, "(", error.get_error_code(), ")(",
                    static_cast<int>(error.get_api_code()), ")(sig)"),
             true}};
  } catch (const InternalError& error) {
    log(kFailed, error);
    // Only the text is given, so allows_guest_retry stays false and finishSignIn treats this as
    // the sign-in's final outcome.
    return {{StrCat(kInternal, "(", error.get_error_code(), ")")}};
  } catch (const std::exception& error) {
    log(kFailed, error);
    return {{StrCat(kOther)}};
  }
}

// Ephemeral, so the retry is never retried itself.
Options GuestOptions() {
  // is_anonymous is needed too, since InitUserPersistentAuth clears is_ephemeral in options
  // without it. Nothing is taken over from the options of the sign-in that failed, not even
  // suppress_auth_result.
  return {.is_ephemeral = true, .is_anonymous = true, .is_guest_retry = true};
}

// The domain in the options is parsed only for a user who has IDP options; the others get false at
// once.
bool IsOwnProvider(const GlobalContext& gctx, const FQDN& domain) {
  return gctx.HasIdpInitOptions() &&
         domain == FQDN::ParseWithErrMsg(gctx.GetInitAuthOptions().identity_attestation.idp_domain,
                                         "Failed to parse IDP domain in InitAuthOptions");
}

}  // namespace

// The arguments of one sign-in, held by value so that the worker's task can use its own copy after
// the host's call has returned. The uid and the options may differ from the host's, as
// InitUserPersistentAuth adjusts them first.
struct Orvane::SignIn {
  // Goes through the manager's task queue, so the main thread and the worker can both use it. A
  // guest who came without an id is reported under the one made up for it.
  void Report(const ContextPtr& ctx, Manager& manager, bool ok, const std::string& text) const {
    manager.PushNewTask<OnInitUserPersistentAuthTask>(ctx, uid, hardware_id, access_token,
                                                      server_address, ok, text);
  }

  UserID uid;
  std::string hardware_id;
  std::string access_token;
  std::string server_address;
  Options options;
  bool is_guest = false;
};

void Orvane::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                    const std::string& access_token,
                                    const std::string& server_address, const Options& options) {
  // Null until an Init has made a runtime; Uninit leaves the last one in place. The test must
  // precede mainThreadCtx, which dereferences the runtime.
  const auto current = runtime();
  if (!current) return;
  const ContextPtr ctx = mainThreadCtx();
  if (!current->manager->IsUsable(ctx)) return;

  SignIn sign_in{uid, hardware_id, access_token, server_address, options};
  // An Init under way can lead here, for example: its start sets the runtime well before inited_.
  if (!IsInited()) {
    sign_in.Report(ctx, *current->manager, false, "initialization not completed");
    return;
  }
  forgetLeftGuests();
  // Only an anonymous sign-in can be ephemeral. Clearing the flag for the others also keeps the
  // guest retry open to them, as finishSignIn refuses it to ephemeral ones.
  if (!options.is_anonymous) {
    sign_in.options.is_ephemeral = false;
  } else if (uid.empty()) {
    // An anonymous sign-in that brings its own uid is not marked as a guest, so forgetLeftGuests
    // does not remove that user.
    sign_in.uid = anonymousUID();
    sign_in.is_guest = true;
  }
  // The host waits for the outcome of the sign-in, whatever keeps it from being set up.
  runWithReportCallbackErr(
      ctx, __func__, [&] { setUpUser(ctx, sign_in); },
      [&](const ContextPtr& error_ctx, const ErrorDesc& error) {
        reportErr(error_ctx, error);
        // reportErr lets no exception out, so the outcome of the sign-in is still sent after it.
        if (!sign_in.options.suppress_auth_result) {
          sign_in.Report(error_ctx, *current->manager, false, "error code: " + error.printf());
        }
      });
}

// A user who signs in again keeps the components, which their meetings may be using.
void Orvane::setUpUser(const ContextPtr& ctx, const SignIn& sign_in) {
  const std::shared_ptr<MeetingUser> user = getOrAddUser(sign_in.uid);
  user->is_guest = sign_in.is_guest;
  GlobalContext* const gctx = user->gctx();
  // Transports are added to the runtime but not removed, so the reference stays good when a newer
  // one is pushed. The task below holds the user, which holds the runtime.
  ICurly& curly = user->runtime->curly();
  gctx->setUID(sign_in.uid);
  gctx->setHardwareID(sign_in.hardware_id);

  if (sign_in.access_token.empty()) OV_LOG_ERROR(ctx, "Passed an empty WAK");
  // A client is already there on a repeated sign-in, or when setOrvanedClient has supplied one. It
  // is updated in place, so whoever holds it sees the new token and address.
  if (gctx->HasOVClient()) {
    gctx->GetOVClient()->UpdateAccessToken(sign_in.access_token);
    gctx->GetOVClient()->UpdateAddress(sign_in.server_address);
  } else {
    gctx->setOVClient(std::make_shared<RESTOrvanedClient>(gctx, sign_in.server_address,
                                                          sign_in.access_token, &curly));
  }
  // The secret store's names follow the deployment of the user who signs in.
  gctx->GetManager()->SetIsDev(gctx->GetOVClient()->IsDev());

  if (!gctx->HasDeviceKeyPoster()) {
    gctx->setDeviceKeyPoster(
        std::make_shared<Phase1DeviceKeyPoster>(gctx, user->runtime->device_secret_cache));
  }
  if (!gctx->HasTelemetry()) gctx->setTelemetry(ctx, std::make_shared<Telemetry>(gctx));
  if (!gctx->HasServerKeys()) gctx->setServerKeys(std::make_shared<ServerKeys>(gctx));
  // Replaced at each sign-in, unlike the poster, telemetry and server keys, which are made only
  // when missing.
  gctx->setPerfInstrumenter(std::make_shared<PerformanceInstrumenter>());

  // A refusal of the worker is in the task's future: thrown here, it is the sign-in's outcome.
  PushTaskOrThrow(*worker_, ctx, [this, user, &curly, sign_in](const ContextPtr& worker_ctx) {
    finishSignIn(worker_ctx, *user, curly, sign_in);
  });
}

// The worker's half of a sign-in, with three ends. With a device key the user is marked as signed
// in and success is reported; after a failure that allows it, a guest sign-in is queued and
// nothing is reported; any other failure is reported to the host.
void Orvane::finishSignIn(const ContextPtr& ctx, const MeetingUser& user, ICurly& curly,
                          const SignIn& sign_in) {
  const Options& options = sign_in.options;
  GlobalContext* const gctx = user.gctx();
  const auto failure = EnsureDeviceKey(ctx, *this, user, options);
  // Stored after a failure as well, so the next sign-in compares its flags with those of this
  // attempt.
  gctx->setInitAuthOptions(options);

  if (!failure) {
    // Made at the first sign-in that gets a device key and then kept, with the proxy address and
    // resolver of that sign-in.
    if (!gctx->HasIdpManager()) {
      auto idp =
          std::make_shared<IdpManager>(gctx, curly, getProxyAddress(ctx, sign_in.server_address));
      idp->SetDoHResolverURL(getDoHResolver(ctx, options));
      gctx->setIdpManager(std::move(idp));
    }
    if (options.is_guest_retry) gctx->GetTelemetry()->QueueGuestRetrySuccess(ctx, sign_in.uid);
    gctx->setInitUserPersistentAuth();
  } else if (failure->allows_guest_retry && !options.is_ephemeral && !gctx->HasIdpInitOptions()) {
    // The host is left to hear from the retry, which keeps the uid, hardware id, token and
    // address. If the retry meets the same failure, its ephemeral options lead past this branch to
    // the report.
    gctx->GetManager()->PushNewTask<RetryInitUserPersistentAuthAsGuestTask>(
        ctx, this, sign_in.uid, sign_in.hardware_id, sign_in.access_token, sign_in.server_address,
        GuestOptions());
    return;
  }
  if (options.suppress_auth_result) return;
  sign_in.Report(ctx, *gctx->GetManager(), !failure, failure ? "error code: " + failure->text : "");
}

// Puts "proxy." before the host name and keeps the rest: the host meet.example becomes
// proxy.meet.example. An address that cannot be parsed or renamed is logged and gives an empty
// string, so it does not fail a sign-in that already has its key.
std::string Orvane::getProxyAddress(const ContextPtr& ctx,
                                    const std::string& server_address) const {
  try {
    URL url(server_address);
    const URLError renamed = url.SetHost("proxy." + url.GetHost());
    if (!renamed.ok()) OV_THROW(kGeneric, kNone, renamed.message);
    return url.ToString();
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "failed to get proxy address: ", error.what());
    return "";
  }
}

// The resolver in the options wins. The one in the settings serves when the option is empty, or
// when it is no valid URL, which is only logged.
URL Orvane::getDoHResolver(const ContextPtr& ctx, const Options& options) const {
  try {
    if (!options.dns_over_https_resolver.empty()) return URL(options.dns_over_https_resolver);
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "`dns_over_https_resolver` has invalid URL, error: ", error.what());
  }
  return URL(GetSettings()->doh_resolver_url);
}

bool Orvane::InitUserPersistentAuthComplete(const UserID& uid) {
  if (!IsInited()) return false;
  const ContextPtr ctx = mainThreadCtx();
  // getUserGCtx throws for an unknown user. That is caught here and answered with false, so the
  // host may ask before the user has signed in.
  const auto complete =
      invokeWithErrorCapture(__func__, [&] { return getUserGCtx(uid)->IsInitedAndAuthed(); });
  if (!complete.IsError()) return complete.GetResult();
  OV_LOG_ERROR(ctx, complete.GetError().printf());
  return false;
}

// Asks the user's provider and does not look in the store itself, so the hardware id plays no
// part. An unknown user gives false.
bool Orvane::GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string&) {
  if (!IsInited()) return false;
  const ContextPtr ctx = mainThreadCtx();
  try {
    const auto user = getUser(uid);
    return user->gctx()->IsInitedAndAuthed() && user->provider()->HasDeviceKey();
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "error getting gctx, returning false: ", error.what());
    return false;
  }
}

void Orvane::Logout(const UserID& uid, const std::string& hardware_id) {
  if (!IsInited()) return;
  const ContextPtr ctx = mainThreadCtx();
  runWithReportErr(ctx, __func__, [&] {
    const auto user = getUser(uid);
    user->runtime->device_secret_cache.Remove(ctx, uid, hardware_id,
                                              user->gctx()->GetOVClient()->GetAddress(), {});
    // The poster files the unlocked key under a name of its own.
    user->gctx()->GetDeviceKeyPoster()->ClearCache(ctx, *user->provider());
    // Comes last, as it takes the user off the map. Users who are no guests stay there, and their
    // next sign-in takes up the same components.
    if (user->is_guest) forgetGuest(uid);
  });
}

void Orvane::FetchIDPConfiguration(const UserID& uid, const std::string& idp_domain) {
  if (!IsInited()) return;
  const ContextPtr main_ctx = mainThreadCtx();
  runWithReportErr(main_ctx, __func__, [&] {
    const auto user = getUser(uid);
    // Must be set before the push, which hands this context over for the task.
    main_ctx->SetDeviceKey(user->provider()->GetDeviceKey());
    PushTaskOrThrow(*worker_, main_ctx, [this, user, uid, idp_domain](const ContextPtr& ctx) {
      const GlobalContext& gctx = *user->gctx();
      const auto result = fetchIDPConfiguration(ctx, gctx, idp_domain);
      // A canceled fetch is not counted as an unexpected error in telemetry, but its result still
      // goes to the host below.
      if (result.IsError() && !ctx->IsCanceled()) {
        gctx.GetTelemetry()->QueueUnexpectedError(ctx, uid.str(), v1::UE_IDP_SETUP,
                                                  result.GetError());
      }
      gctx.GetManager()->PushNewTask<OnFetchIDPConfigurationTask>(ctx, uid, idp_domain, result);
    });
  });
}

// Exceptions become an error result, so the host gets failure and success through the same task.
ErrorOrResult<IDPOpenIDConfiguration> Orvane::fetchIDPConfiguration(
    const ContextPtr& ctx, const GlobalContext& gctx, const std::string& idp_domain) const {
  try {
    const FQDN domain(idp_domain);
    // Only the user's own domain has its delegation checked. If the check throws, the
    // configuration is not fetched and the error is returned.
    if (IsOwnProvider(gctx, domain)) gctx.GetIdpManager()->CheckCurrentUserDNSDelegation(ctx);
    return gctx.GetIdpManager()->FetchOpenIDConfiguration(ctx, domain);
  } catch (const HTTPResponseException& error) {
    OV_LOG_ERROR(ctx, "error: ", error.what());
    // A 503, for example, becomes kTransport with "unexpected HTTP status code: 503".
    return ErrorDesc(ErrorCode::kTransport,
                     StrCat("unexpected HTTP status code: ", error.get_http_status()));
  } catch (const std::exception& error) {
    OV_LOG_ERROR(ctx, "error: ", error.what());
    return ExceptionToErrorDesc("FetchIDPConfiguration", std::current_exception());
  }
}

// May add the user. A client set before the first Init is kept by attachUsers; one set on a user
// of an earlier runtime goes at the next Init.
void Orvane::setOrvanedClient(const UserID& uid, const std::shared_ptr<IOrvanedClient>& client) {
  getOrAddUser(uid)->gctx()->setOVClient(client);
}

// attachUsers carries this pointer over to the user's next components, so the clock must outlive
// later Inits too.
void Orvane::SetClock(const UserID& uid, IClock* clock) {
  getOrAddUser(uid)->gctx()->setClock(clock);
}

// The caller shares ownership, so the user stays usable after the lock is released, even if it is
// taken off the map meanwhile.
std::shared_ptr<MeetingUser> Orvane::getUser(const UserID& uid) {
  const std::lock_guard lock(gctxs_mutex_);
  const auto found = gctxs_.find(GlobalContext::GetMapKey(uid));
  if (found == gctxs_.end()) throw UnknownUserError(uid, gctxs_.size());
  return found->second;
}

std::shared_ptr<MeetingUser> Orvane::getOrAddUser(const UserID& uid) {
  const std::lock_guard lock(gctxs_mutex_);
  const auto key = GlobalContext::GetMapKey(uid);
  if (const auto found = gctxs_.find(key); found != gctxs_.end()) return found->second;
  const auto user = std::make_shared<MeetingUser>();
  // Takes init_mutex_ while gctxs_mutex_ is held, as the lock order demands. Without an Init the
  // user stays unattached until attachUsers.
  if (IsInited()) user->Attach(runtime());
  return gctxs_[key] = user;
}

// Returns a copy, so that Uninit can shut the users down without holding gctxs_mutex_.
std::vector<std::shared_ptr<MeetingUser>> Orvane::allUsers() {
  const std::lock_guard lock(gctxs_mutex_);
  std::vector<std::shared_ptr<MeetingUser>> users;
  users.reserve(gctxs_.size());
  for (const auto& [key, user] : gctxs_) users.push_back(user);
  return users;
}

// A meeting that is still joined keeps its user, as does one that the host holds.
void Orvane::forgetGuest(const UserID& uid) {
  // The result does not matter here: even a guest who is still in a meeting goes off the map.
  dropMeetingsOf(uid);
  const std::lock_guard lock(gctxs_mutex_);
  gctxs_.erase(GlobalContext::GetMapKey(uid));
}

// Also a guest who has logged out while in a meeting, whose meetings are still listed.
void Orvane::forgetLeftGuests() {
  // The ids are gathered first and the locks released, because dropMeetingsOf locks
  // meetings_mutex_ itself. The set keeps a guest found in both places from being handled twice.
  std::set<UserID> guests;
  for (const auto& user : allUsers()) {
    if (user->is_guest) guests.insert(user->gctx()->GetUID());
  }
  {
    const std::lock_guard lock(meetings_mutex_);
    for (const auto& adapter : meetings_) {
      if (adapter->user().is_guest) guests.insert(adapter->user().gctx()->GetUID());
    }
  }
  for (const UserID& uid : guests) {
    // False also for a guest with no listed meeting, so one who has signed in but has no meeting
    // yet is kept.
    if (dropMeetingsOf(uid)) {
      const std::lock_guard lock(gctxs_mutex_);
      gctxs_.erase(GlobalContext::GetMapKey(uid));
    }
  }
}

// All or nothing: if a user has left one meeting and is still in another, both stay listed.
bool Orvane::dropMeetingsOf(const UserID& uid) {
  const std::lock_guard lock(meetings_mutex_);
  const auto of_user = [&](const std::shared_ptr<MeetingAdapter>& adapter) {
    return adapter->GetMeeting()->GetMeUserID() == uid;
  };
  const auto has_left = [](const std::shared_ptr<MeetingAdapter>& adapter) {
    return adapter->HasLeft();
  };
  // A lazy view into meetings_, not a copy, so it is used only under the lock and not after the
  // erase below.
  auto theirs = meetings_ | std::views::filter(of_user);
  // all_of is true for an empty range, hence the separate test for no meetings.
  if (theirs.empty() || !std::ranges::all_of(theirs, has_left)) return false;
  for (const auto& adapter : theirs) adapter->Drop();
  std::erase_if(meetings_, of_user);
  return true;
}

// The components of an earlier Init point into its runtime. They stay with the meetings of that
// time, and the user starts anew with nothing but the clock.
void Orvane::attachUsers() {
  // runtime() locks init_mutex_ inside this lock, so start releases that mutex before it calls
  // this.
  const std::lock_guard lock(gctxs_mutex_);
  for (auto& [key, user] : gctxs_) {
    if (user->runtime) {
      // Read before the assignment below, which may free the old context.
      IClock* const clock = user->gctx()->GetClock();
      user = std::make_shared<MeetingUser>();
      user->gctx()->setClock(clock);
    }
    // No user has a runtime at this point, as Attach requires: it was either named before Init,
    // and keeps the client and clock set since, or made just above.
    user->Attach(runtime());
  }
}

}  // namespace orvane
