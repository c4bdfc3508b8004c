// Init and Uninit of the service, against requests that come too early, too late or in between.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "core/worker_thread_pool.h"
#include "db/conn.h"
#include "db/statement.h"
#include "host/user_database.h"
#include "keys/device_key.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "mail/service/wmail.h"
#include "net/rest_orvaned_client.h"
#include "orvane/mail.h"
#include "service/service.h"
#include "testing/runtime/recording_logger.h"
#include "testing/voicemail/voicemail_app.h"
#include "tests/alice_fixture.h"
#include "voicemail/voicemail.h"

namespace orvane::test {
namespace {

using Id = const std::string&;

class ServiceLifecycleTest : public AliceFixture {
 protected:
  Service& Impl() { return static_cast<Service&>(laptop.service()); }

  // The answer must be there without any pumping.
  template <typename T>
  void ExpectNotSignedIn(Id id) {
    const auto answer = laptop.app().answers.TryTake<ErrorOrResult<T>>(id);
    ASSERT_TRUE(answer) << id;
    EXPECT_THAT(*answer, FailsWith(ErrorCode::kUninitialized, "library uninitialized")) << id;
  }
};

constexpr size_t kEveryRequest = 13;

// Each of the kEveryRequest under its name as the request id.
void MakeEveryRequest(IService& service) {
  service.DeviceIsProvisioned("DeviceIsProvisioned");
  service.GetIdentityAndDevices("GetIdentityAndDevices");
  service.EnsureDeviceIsProvisioned("EnsureDeviceIsProvisioned");
  service.ProvisionFirstDevice("ProvisionFirstDevice", {});
  service.GetDevicesToReviewForBackupKey("GetDevicesToReviewForBackupKey", "key");
  service.ReviewIdentityAndDevices("ReviewIdentityAndDevices", 1, {}, false);
  service.GenerateBackupKey("GenerateBackupKey");
  service.RevokeDevice("RevokeDevice", {});
  service.RenameDevice("RenameDevice", "name");
  service.RotatePUK("RotatePUK");
  service.RotateDeviceKey("RotateDeviceKey");
  service.SetLockdownMode("SetLockdownMode", true);
  service.ApproveFromBackupKey("ApproveFromBackupKey", "key", 1);
}

TEST_F(ServiceLifecycleTest, BeforeTheSignInEveryRequestIsRefusedAtOnce) {
  MakeEveryRequest(laptop.service());
  ExpectNotSignedIn<bool>("DeviceIsProvisioned");
  ExpectNotSignedIn<IdentityAndDevices>("GetIdentityAndDevices");
  ExpectNotSignedIn<EnsureDeviceIsProvisionedResult>("EnsureDeviceIsProvisioned");
  ExpectNotSignedIn<ProvisionFirstDeviceResult>("ProvisionFirstDevice");
  ExpectNotSignedIn<DevicesToReviewForBackupKey>("GetDevicesToReviewForBackupKey");
  ExpectNotSignedIn<ReviewIdentityAndDevicesResult>("ReviewIdentityAndDevices");
  ExpectNotSignedIn<GenerateBackupKeyResult>("GenerateBackupKey");
  for (Id id : {"RevokeDevice", "RenameDevice", "RotatePUK", "RotateDeviceKey", "SetLockdownMode",
                "ApproveFromBackupKey"}) {
    ExpectNotSignedIn<std::nullptr_t>(id);
  }
}

TEST_F(ServiceLifecycleTest, BeforeInitAndAfterUninitTheHostHearsNothing) {
  const std::shared_ptr<IService> fresh = CreateOvServiceShared();
  fresh->Init(&laptop.app(), nullptr);
  EXPECT_EQ(laptop.app().log.All().back().text, "Init called with secret_store=nullptr");
  laptop.Enroll();
  laptop.service().Uninit();
  laptop.app().log.Clear();

  for (IService* service : {fresh.get(), &laptop.service()}) {
    MakeEveryRequest(*service);
    service->InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(),
                                    laptop.options);
    service->UpdateAccessToken("");
    service->OnWPNSPushData("{");
    service->WebServiceResponse("?");
    EXPECT_TRUE(service->GetOVDeviceID().empty());
    service->Uninit();
  }
  PumpPending();
  EXPECT_EQ(laptop.app().answers.size(), 0u);
  EXPECT_EQ(laptop.app().sign_ins.size(), 1u);
  EXPECT_TRUE(laptop.app().log.empty());
}

TEST_F(ServiceLifecycleTest, AFailedInitIsReportedAtTheSignInAndCanBeRepeated) {
  struct AppWithoutFolder : ServiceApp {
    using ServiceApp::ServiceApp;
    std::string GetConfigStr(const WexaAppConfigStrTyp&) override { orvane_throw_error("no home"); }
  } broken(laptop.machine);
  laptop.service().Uninit();
  laptop.service().Init(&broken, &laptop.machine.secrets);
  EXPECT_TRUE(broken.HasLogged("Service: error inside Init(): no home"));
  laptop.service().InitUserPersistentAuth(alice, "laptop", "", server.Address(), laptop.options);
  EXPECT_EQ(broken.sign_ins.Next().message, "initialization not completed");

  laptop.Init();
  EXPECT_TRUE(laptop.SignIn().ok);
}

// The default OnOrvaneLog throws: the host then loses its lines, and nothing else.
TEST_F(ServiceLifecycleTest, AHostWhoseLogThrowsSignsInAndEnrolls) {
  laptop.service().Uninit();
  laptop.app().log_refuses = true;
  laptop.service().Init(&laptop.app(), nullptr);
  laptop.Init();
  laptop.Enroll();
  EXPECT_TRUE(laptop.service().InitUserPersistentAuthComplete(alice));
}

TEST_F(ServiceLifecycleTest, ALoggerThatWasSetBeforeInitTakesThePlaceOfTheHosts) {
  EXPECT_THAT([&] { Impl().SetLog(std::make_unique<RecordingLogger>()); },
              ThrowsError(ErrorCode::kGeneric, "SetLog: too late to set logger"));
  laptop.service().Uninit();
  auto logger = std::make_unique<RecordingLogger>();
  const RecordingLogger& lines = *logger;
  Impl().SetLog(std::move(logger));
  laptop.Init();
  laptop.token.clear();
  laptop.SignIn();
  EXPECT_TRUE(lines.Contains("Passed an empty WAK"));
  EXPECT_FALSE(laptop.app().HasLogged("Passed an empty WAK"));
}

TEST_F(ServiceLifecycleTest, ComponentsThatTheHostHasSetSurviveTheSignIn) {
  GlobalContext* const gctx = Impl().GCtx();
  const auto client = std::make_shared<RESTOrvanedClient>(gctx, "", "", Impl().GetCurly());
  Impl().setOrvanedClient(client);
  Impl().setKeyFinder(std::make_unique<wmail::SigchainEmailKeyFinder>(gctx));
  const wmail::IEmailKeyFinder* const finder = gctx->GetEmailKeyFinder();

  ASSERT_TRUE(laptop.SignIn().ok);
  EXPECT_EQ(client->GetAccessToken(), laptop.token);
  EXPECT_EQ(gctx->GetEmailKeyFinder(), finder);
  EXPECT_THAT([&] { Impl().setKeyFinder(nullptr); },
              ThrowsError(ErrorCode::kGeneric, "must be called before InitUserPersistentAuth"));
}

TEST_F(ServiceLifecycleTest, ARequestThatThePoolRefusesIsAnswered) {
  laptop.Enroll();
  Impl().GCtx()->GetWorkerPoolOrNull()->Stop();
  EXPECT_THAT(laptop.RotatePUK(), FailsWith(ErrorCode::kGeneric, "not running"));
  EXPECT_THAT(laptop.SignIn().message, ::testing::HasSubstr("not running"));

  // Stopping the pool a second time throws, and the steps after that one must still be taken.
  laptop.service().Uninit();
  EXPECT_TRUE(laptop.app().HasLogged("uninit error: "));
  laptop.service().RotatePUK("too late");
  EXPECT_EQ(laptop.app().answers.size(), 0u);
}

TEST_F(ServiceLifecycleTest, ASignInWhoseSetUpThrowsIsAnswered) {
  // The first periodic task needs the timer.
  TimedDispatch* const timer = Impl().GCtx()->GetTimedDispatch();
  Impl().GCtx()->SetTimedDispatch(nullptr);
  EXPECT_THAT(laptop.SignIn().message, ::testing::HasSubstr("timed_dispatch"));
  EXPECT_FALSE(laptop.service().InitUserPersistentAuthComplete(alice));
  Impl().GCtx()->SetTimedDispatch(timer);
  laptop.Enroll();
}

TEST_F(ServiceLifecycleTest, UninitEndsWhatIsInFlightAndInitStartsAfresh) {
  laptop.Enroll();
  const OVDeviceID id = laptop.device_id();
  for (const size_t sent : {0, 2, 5, 8}) {
    laptop.app().web.Inject(WebLink::Fault::kDrop, "device/rotate", WebLink::kAlways);
    const size_t before = laptop.app().web.CountRequests();
    const size_t answered_before = laptop.app().answers.size();
    MakeEveryRequest(laptop.service());
    laptop.PushSelfUpdate();
    PumpUntil([&] { return laptop.app().web.CountRequests() >= before + sent; });
    laptop.service().Uninit();

    const size_t answers = laptop.app().answers.size();
    EXPECT_EQ(answers, answered_before + kEveryRequest) << "each is answered before Uninit returns";
    PumpPending();
    EXPECT_EQ(laptop.app().answers.size(), answers);
    laptop.Restart();
    ASSERT_EQ(laptop.device_id(), id);
  }
  laptop.service().Uninit();
  laptop.Init();
  const size_t sign_ins = laptop.app().sign_ins.size();
  laptop.service().InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(),
                                          laptop.options);
  laptop.service().Uninit();
  EXPECT_EQ(laptop.app().sign_ins.size(), sign_ins + 1) << "the sign-in under way is answered";
  laptop.app().sign_ins.Next();
  laptop.Init();
  laptop.Enroll();
  EXPECT_EQ(laptop.device_id(), id);
}

// Uninit cancels the requests under way, one waiting on the key server and the other behind it or
// at the server too (which reaches it first is the workers' race), and each has its answer by the
// time Uninit returns: nothing more comes once the server lets them go.
TEST_F(ServiceLifecycleTest, ARequestInFlightAtUninitIsAnsweredBeforeItReturns) {
  laptop.Enroll();
  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "", WebLink::kAlways);
  laptop.service().RotatePUK("RotatePUK");
  laptop.service().RenameDevice("RenameDevice", "desk");
  PumpUntil([&] { return laptop.app().web.held() >= 1; }, "a request at the key server");

  laptop.service().Uninit();
  for (const char* id : {"RotatePUK", "RenameDevice"}) {
    const std::optional<Status> answer = laptop.app().answers.TryTake<Status>(id);
    ASSERT_TRUE(answer.has_value()) << id;
    EXPECT_THAT(*answer, FailsWith(ErrorCode::kCanceled)) << id;
  }
  laptop.app().web.Release();
  PumpPending();
  EXPECT_EQ(laptop.app().answers.size(), 0u);
}

// A rotation's link got through but its answer was lost, so the next sign-in loads the user once
// the database is open; from then on another process holds the database busy. The Uninit must not
// wait out the busy timeout of the sign-in's statements.
TEST_F(ServiceLifecycleTest, AnUninitDuringASignInEndsTheWaitsOnABusyDatabase) {
  laptop.Enroll();
  server.ReplaceNextAnswer("device/rotate", ApiError::BadRequest("lost").ToAnswer());
  EXPECT_TRUE(laptop.RotateDeviceKey().IsError());
  std::filesystem::path path;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(laptop.machine.data_dir.path())) {
    if (entry.path().string().ends_with(".enc.db")) path = entry.path();
  }
  ASSERT_FALSE(path.empty());
  laptop.Quit();
  laptop.Start();

  std::optional<db::Conn> other;
  server.BeforeCall("sigchainBatch", [&](const ApiCall&) {
    const DeviceKeyPtr key = Impl().GetDeviceKeyProvider().GetDeviceKeyAllowNone();
    if (other || !key || !Impl().GCtx()->HasDBConn()) return;
    other.emplace(path.c_str(), DeriveDatabaseKey(*key));
    db::Exec(*other, "BEGIN EXCLUSIVE");
  });
  laptop.service().InitUserPersistentAuth(laptop.uid, laptop.machine.hardware_id, laptop.token,
                                          server.Address(), laptop.options);
  PumpUntil([&] { return other.has_value(); }, "the database held busy");
  const auto start = std::chrono::steady_clock::now();
  laptop.service().Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, db::Conn::kDefaultBusyTimeout / 2);
  server.Behave();
  db::Exec(*other, "ROLLBACK");
}

// A host with synchronous HTTP answers before WebServiceRequest returns, which it must not do.
TEST_F(ServiceLifecycleTest, AnAnswerGivenInsideTheRequestIsTakenLateAndUninitReturns) {
  ServiceClient eager{
      server,
      alice,
      {.name = "eager", .clock = &clock, .delivery = WebLink::Delivery::kInsideTheCall}};
  eager.Enroll();
  EXPECT_TRUE(eager.app().HasLogged("the host answered inside WebServiceRequest"));
  eager.Quit();
}

TEST_F(ServiceLifecycleTest, EveryServiceHandedOutEndsWithItAndMayBeKeptLonger) {
  EXPECT_EQ(CreateOvServiceShared()->CreateWmailShared(), nullptr);
  laptop.Enroll();
  TestApp<wmail::IWmailApp> mail_app(laptop.machine);
  const std::shared_ptr<wmail::IWmail> first = laptop.service().CreateWmailShared();
  first->Init(&mail_app, &laptop.machine.secrets);
  const auto sign_in = [&] {
    first->InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(), laptop.options);
  };
  sign_in();
  ASSERT_TRUE(mail_app.sign_ins.Next().ok);
  EXPECT_NE(laptop.service().CreateWmailShared(), first);

  laptop.Quit();
  EXPECT_FALSE(first->InitUserPersistentAuthComplete(alice));
  sign_in();
  first->Uninit();
  PumpPending();
  EXPECT_EQ(mail_app.sign_ins.size(), 1u);
}

// The host's mail bridge makes one for each window.
TEST_F(ServiceLifecycleTest, AMailServiceThatTheHostLetsGoIsForgottenEvenIfItIsStillInitialised) {
  laptop.Enroll();
  TestApp<wmail::IWmailApp> mail_app(laptop.machine);
  const std::shared_ptr<wmail::IWmail> kept = laptop.service().CreateWmailShared();
  std::weak_ptr<wmail::IWmail> released;
  {
    const std::shared_ptr<wmail::IWmail> mail = laptop.service().CreateWmailShared();
    released = mail;
    mail->Init(&mail_app, &laptop.machine.secrets);
    mail->InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(), laptop.options);
    ASSERT_TRUE(mail_app.sign_ins.Next().ok);
  }
  EXPECT_TRUE(released.expired());
  const size_t lines = mail_app.log.size();
  EXPECT_THAT(laptop.RotatePUK(), Succeeds());
  EXPECT_EQ(mail_app.log.size(), lines) << "the mail host is not called any more";

  kept->Init(&mail_app, &laptop.machine.secrets);
  ASSERT_TRUE(static_cast<const wmail::Wmail&>(*kept).isInited());
  laptop.service().Uninit();
  EXPECT_FALSE(static_cast<const wmail::Wmail&>(*kept).isInited()) << "one held still ends";
}

// Whether there was an answer to `id`, of type ErrorOrResult<T>, which it takes, without pumping.
template <typename T>
std::function<bool(Answers&)> AnswerTo(const char* id) {
  return [id](Answers& answers) { return answers.TryTake<ErrorOrResult<T>>(id).has_value(); };
}

// Run by run, the host ends the service, or restarts it, from inside the next of its callbacks,
// while the other requests are still on their way, until a run has gone through without that. By
// the time Uninit returns, every request has its one answer, whether it was done or cancelled.
TEST_F(ServiceLifecycleTest, TheServiceMayBeEndedFromInsideAnyCallback) {
  struct Request {
    const char* id;
    std::function<void(IService&)> make;
    std::function<bool(Answers&)> take;
  };
  const std::vector<Request> requests = {
      {"RotatePUK", [](IService& service) { service.RotatePUK("RotatePUK"); },
       AnswerTo<std::nullptr_t>("RotatePUK")},
      {"GetIdentityAndDevices",
       [](IService& service) { service.GetIdentityAndDevices("GetIdentityAndDevices"); },
       AnswerTo<IdentityAndDevices>("GetIdentityAndDevices")},
      {"RenameDevice", [](IService& service) { service.RenameDevice("RenameDevice", "desk"); },
       AnswerTo<std::nullptr_t>("RenameDevice")},
      {"SetLockdownMode",
       [](IService& service) { service.SetLockdownMode("SetLockdownMode", true); },
       AnswerTo<std::nullptr_t>("SetLockdownMode")},
      {"GenerateBackupKey",
       [](IService& service) { service.GenerateBackupKey("GenerateBackupKey"); },
       AnswerTo<GenerateBackupKeyResult>("GenerateBackupKey")},
      {"DeviceIsProvisioned",
       [](IService& service) { service.DeviceIsProvisioned("DeviceIsProvisioned"); },
       AnswerTo<bool>("DeviceIsProvisioned")},
      {"RotateDeviceKey", [](IService& service) { service.RotateDeviceKey("RotateDeviceKey"); },
       AnswerTo<std::nullptr_t>("RotateDeviceKey")},
  };
  for (const bool restart : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(StrCat(restart ? "restarted" : "ended", " in callback ", nth));
      int calls = 0;
      bool ended = false;
      ServiceClient device{server,
                           AddUser(StrCat("user", nth, restart ? "r" : "e")),
                           {.name = "desk", .clock = &clock}};
      device.Enroll();
      ServiceApp& app = device.app();
      const size_t before = app.answers.size();
      const auto count = [&] {
        if (ended || ++calls < nth) return;
        ended = true;
        device.service().Uninit();
        if (restart) device.Init();
      };
      app.on_callback = count;
      app.on_answer = [&](Id) { count(); };
      app.on_logout = count;
      for (const auto& request : requests) request.make(device.service());
      PumpUntil([&] { return ended || app.answers.size() - before == requests.size(); },
                "the answers");
      if (!ended) {
        EXPECT_GT(nth, static_cast<int>(requests.size()));
        break;
      }
      // The Uninit has returned: nothing is left for pumping to bring.
      app.on_callback = nullptr;
      app.on_answer = nullptr;
      app.on_logout = nullptr;
      EXPECT_EQ(app.answers.size() - before, requests.size());
      for (const auto& request : requests) {
        EXPECT_TRUE(request.take(app.answers)) << request.id;
      }
      PumpPending();
      EXPECT_EQ(app.answers.size(), before) << "each request is answered once";
      if (restart) {
        ASSERT_TRUE(device.SignIn().ok);
        EXPECT_THAT(device.RotatePUK(), Succeeds());
      } else {
        EXPECT_FALSE(device.service().InitUserPersistentAuthComplete(device.uid));
      }
    }
  }
}

// A mail or voicemail service of the client's service and its host, initialised.
struct Dependant {
  std::shared_ptr<AppState> app;
  std::shared_ptr<IOvCommonHandler> service;
  const SubService* state = nullptr;
  std::function<void()> init;
  std::function<void()> sign_in;
};

using MakeDependant = std::function<Dependant(ServiceClient&)>;

const std::vector<std::pair<const char*, MakeDependant>>& EveryDependant() {
  static const std::vector<std::pair<const char*, MakeDependant>> kinds = {
      {"mail",
       [](ServiceClient& client) {
         const auto app = std::make_shared<TestApp<wmail::IWmailApp>>(client.machine);
         const auto mail = client.service().CreateWmailShared();
         Dependant made{app, mail, dynamic_cast<const SubService*>(mail.get()),
                        [&client, app, mail] { mail->Init(app.get(), &client.machine.secrets); },
                        [&client, mail] {
                          mail->InitUserPersistentAuth(client.uid, client.machine.hardware_id,
                                                       client.token, client.server.Address(),
                                                       client.options);
                        }};
         made.init();
         return made;
       }},
      {"voicemail",
       [](ServiceClient& client) {
         const auto app = std::make_shared<VoicemailApp>(client.machine);
         const auto voicemail = client.service().CreateVoicemailShared();
         Dependant made{
             app, voicemail, dynamic_cast<const SubService*>(voicemail.get()),
             [app, voicemail] { (void)voicemail->Init(app.get()); },
             [voicemail] { voicemail->InitUserPersistentAuth(InitUserPersistentAuthOptions()); }};
         made.init();
         return made;
       }},
  };
  return kinds;
}

// The host restarts the service from inside an answer that the service's Uninit delivers, while
// the run that is ending still has steps to take. The run that the host starts there lasts, and
// the one that ended is shut down for good.
TEST_F(ServiceLifecycleTest, AnInitFromInsideAnAnswerThatUninitDeliversStartsARunThatLasts) {
  laptop.Enroll();
  for (const auto& [kind, make] : EveryDependant()) {
    SCOPED_TRACE(kind);
    const Dependant ended = make(laptop);
    ended.sign_in();  // Its answer waits in the queue.
    bool restarted = false;
    ended.app->on_callback = [&] {
      if (std::exchange(restarted, true)) return;
      laptop.service().Uninit();
      laptop.Init();
    };
    laptop.service().Uninit();
    ASSERT_TRUE(restarted) << "the answer came inside Uninit";
    ASSERT_EQ(ended.app->sign_ins.size(), 1u);
    EXPECT_TRUE(ended.app->sign_ins.Next().ok);

    EXPECT_TRUE(Impl().isInited());
    ASSERT_TRUE(laptop.SignIn().ok);
    EXPECT_THAT(laptop.RotatePUK(), Succeeds());
    const Dependant fresh = make(laptop);
    fresh.sign_in();
    EXPECT_TRUE(fresh.app->sign_ins.Next().ok) << "a service of the new run signs in";

    ended.app->on_callback = nullptr;
    ended.init();
    EXPECT_FALSE(ended.state->isInited()) << "the ended run's service stays ended";
  }
}

// An Init of a mail or voicemail service from a callback that its own Uninit delivers is refused
// before it starts anything: once that Uninit has returned, the pool takes none of its work, and
// an Init then starts it again.
TEST_F(ServiceLifecycleTest, AnInitFromInsideADependantsOwnUninitStartsNothing) {
  laptop.Enroll();
  for (const auto& [kind, make] : EveryDependant()) {
    SCOPED_TRACE(kind);
    const Dependant dependant = make(laptop);
    dependant.sign_in();  // Its answer waits in the queue.
    bool called = false;
    dependant.app->on_callback = [&] {
      if (!std::exchange(called, true)) dependant.init();
    };
    dependant.service->Uninit();
    ASSERT_TRUE(called) << "the answer came inside Uninit";
    EXPECT_FALSE(dependant.state->isInited()) << "initialised with no host to answer";
    ASSERT_EQ(dependant.app->sign_ins.size(), 1u);
    dependant.app->sign_ins.Next();
    std::future<void> work = Impl().GCtx()->GetWorkerPoolOrNull()->PushTask(
        dependant.state->mainThreadCtx(), [](const ContextPtr&) {});
    EXPECT_ANY_THROW(work.get()) << "the pool runs work of the ended service";

    dependant.app->on_callback = nullptr;
    dependant.init();
    EXPECT_TRUE(dependant.state->isInited()) << "an Init once Uninit has returned starts it";
    dependant.sign_in();
    EXPECT_TRUE(dependant.app->sign_ins.Next().ok);
    dependant.service->Uninit();
  }
}

// A host that looks its settings up through the library would call Init from inside GetConfigStr.
// That Init is refused, and the one under way builds one runtime, whole.
TEST_F(ServiceLifecycleTest, AnInitFromInsideInitIsRefused) {
  struct ReenteringApp : ServiceApp {
    using ServiceApp::ServiceApp;
    std::string GetConfigStr(const WexaAppConfigStrTyp& item) override {
      if (service != nullptr) std::exchange(service, nullptr)->Init(this, &machine.secrets);
      return ServiceApp::GetConfigStr(item);
    }
    IService* service = nullptr;
  } app(laptop.machine, &server);
  laptop.service().Uninit();
  app.web.Connect(laptop.service());
  app.service = &laptop.service();
  laptop.service().Init(&app, &laptop.machine.secrets);
  EXPECT_EQ(app.service, nullptr) << "it called back in";
  EXPECT_TRUE(app.HasLogged("Init called from inside Init"));
  EXPECT_FALSE(app.HasLogged("error inside Init"));
  laptop.service().InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(),
                                          laptop.options);
  const SignInResult signed_in = app.sign_ins.Next();
  EXPECT_TRUE(signed_in.ok) << signed_in.message;
  laptop.service().Uninit();
  app.web.Disconnect();
}

// An Uninit from inside the GetConfigStr of Init is the host's end of the service: when Init
// returns, the service is not running, and holds on to nothing of the host's.
TEST_F(ServiceLifecycleTest, AnUninitFromInsideInitEndsTheService) {
  struct EndingApp : ServiceApp {
    using ServiceApp::ServiceApp;
    std::string GetConfigStr(const WexaAppConfigStrTyp& item) override {
      if (service != nullptr) std::exchange(service, nullptr)->Uninit();
      return ServiceApp::GetConfigStr(item);
    }
    IService* service = nullptr;
  } app(laptop.machine, &server);
  laptop.service().Uninit();
  app.web.Connect(laptop.service());
  app.service = &laptop.service();
  laptop.service().Init(&app, &laptop.machine.secrets);
  ASSERT_EQ(app.service, nullptr) << "it called back in";
  EXPECT_FALSE(Impl().isInited())
      << "Init went on after the host's Uninit, and the service runs on";
  // What Init built has ended: no pool, timer or Manager of it is left working.
  GlobalContext& built = *Impl().GCtx();
  EXPECT_EQ(built.GetWorkerPoolOrNull(), nullptr);
  EXPECT_ANY_THROW(built.GetTimedDispatch());
  EXPECT_FALSE(Impl().ManagerIsUsable(Impl().mainThreadCtx()));
  laptop.service().Uninit();
  app.web.Disconnect();
}

// A host lets the service go from a callback of its Init, after an Uninit there or without one:
// Init returns without touching what was freed, and nothing of the run goes on.
TEST_F(ServiceLifecycleTest, TheHostMayLetTheServiceGoFromInsideItsInit) {
  laptop.Quit();
  for (const bool uninit_first : {false, true}) {
    SCOPED_TRACE(uninit_first ? "after an Uninit" : "without one");
    struct LettingGoApp : ServiceApp {
      using ServiceApp::ServiceApp;
      std::string GetConfigStr(const WexaAppConfigStrTyp& item) override {
        if (service != nullptr) {
          if (uninit_first) service->Uninit();
          service.reset();
        }
        return ServiceApp::GetConfigStr(item);
      }
      std::shared_ptr<IService> service;
      bool uninit_first = false;
    } app(laptop.machine, &server);
    app.uninit_first = uninit_first;
    app.service = CreateOvServiceShared();
    const std::weak_ptr<IService> watched = app.service;
    app.web.Connect(*app.service);
    IService* const held = app.service.get();
    held->Init(&app, &laptop.machine.secrets, &laptop.machine.dedicated_secrets);
    EXPECT_EQ(app.service, nullptr) << "it called back in";
    EXPECT_TRUE(watched.expired()) << "the service outlived Init";
    app.web.Disconnect();
  }
}

// One that was initialised but never signed in has registered nothing, and ends without an error.
TEST_F(ServiceLifecycleTest, ADependantThatNeverSignedInEndsCleanly) {
  laptop.Enroll();
  for (const auto& [kind, make] : EveryDependant()) {
    SCOPED_TRACE(kind);
    const Dependant dependant = make(laptop);
    ASSERT_TRUE(dependant.state->isInited());
    dependant.service->Uninit();
    EXPECT_FALSE(dependant.state->isInited());
    for (const LogLine& line : dependant.app->log.All()) {
      EXPECT_NE(line.level, LogLevel::kError) << line.text;
    }
  }
}

// A host lets the service go from inside an answer that its Uninit delivers: Uninit returns
// without touching what was freed. The answer is the Service's own, a cancelled request, which
// comes once its workers have stopped, or while a mail service that it handed out ends; or it is
// that mail service's sign-in, delivered as the Service ends it, with one of its own still to come.
TEST_F(ServiceLifecycleTest, TheHostMayLetTheServiceGoFromInsideAnAnswerThatUninitDelivers) {
  laptop.Enroll();
  laptop.Quit();
  enum class From { kServiceAlone, kServiceWithMail, kMail };
  for (const From from : {From::kServiceAlone, From::kServiceWithMail, From::kMail}) {
    SCOPED_TRACE(from == From::kServiceAlone      ? "the service's answer, alone"
                 : from == From::kServiceWithMail ? "the service's answer, with a mail service"
                                                  : "the mail service's answer");
    ServiceApp app(laptop.machine, &server);
    std::shared_ptr<IService> service = CreateOvServiceShared();
    app.web.Connect(*service);
    service->Init(&app, &laptop.machine.secrets, &laptop.machine.dedicated_secrets);
    static_cast<Service&>(*service).SetClock(&clock);
    service->InitUserPersistentAuth(alice, laptop.machine.hardware_id, laptop.token,
                                    server.Address(), laptop.options);
    ASSERT_TRUE(app.sign_ins.Next().ok);
    TestApp<wmail::IWmailApp> mail_app(laptop.machine);
    std::shared_ptr<wmail::IWmail> mail;
    if (from != From::kServiceAlone) {
      mail = service->CreateWmailShared();
      mail->Init(&mail_app, &laptop.machine.secrets);
    }
    if (from == From::kMail) {
      // Its answer waits in the queue, and so does the Service's.
      mail->InitUserPersistentAuth(alice, laptop.machine.hardware_id, laptop.token,
                                   server.Address(), laptop.options);
      service->GetIdentityAndDevices("GetIdentityAndDevices");
    } else {
      app.web.Inject(WebLink::Fault::kHoldRequest, "", WebLink::kAlways);
      service->RotatePUK("RotatePUK");
      PumpUntil([&] { return app.web.held() == 1; }, "a request at the key server");
    }

    const auto let_go = [&] {
      if (service == nullptr) return;
      app.web.Disconnect();
      service.reset();
    };
    if (from == From::kMail) {
      mail_app.on_callback = let_go;
    } else {
      app.on_answer = [&](Id) { let_go(); };
    }
    IService* const held = service.get();
    held->Uninit();
    EXPECT_EQ(service, nullptr) << "the answer came inside Uninit";
    if (from == From::kMail) {
      EXPECT_EQ(mail_app.sign_ins.size(), 1u);
      if (service != nullptr) app.web.Disconnect();
      continue;
    }
    const std::optional<Status> answer = app.answers.TryTake<Status>("RotatePUK");
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, FailsWith(ErrorCode::kCanceled));
    app.web.Release();
  }
}

// The same for a mail service, which the Service does not keep alive for its host.
TEST_F(ServiceLifecycleTest, TheHostMayLetAMailServiceGoFromInsideAnAnswerThatItsUninitDelivers) {
  laptop.Enroll();
  TestApp<wmail::IWmailApp> mail_app(laptop.machine);
  std::shared_ptr<wmail::IWmail> mail = laptop.service().CreateWmailShared();
  mail->Init(&mail_app, &laptop.machine.secrets);
  // Its answer waits in the queue.
  mail->InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(), laptop.options);
  mail_app.on_callback = [&] { mail.reset(); };
  wmail::IWmail* const held = mail.get();
  held->Uninit();
  EXPECT_EQ(mail, nullptr) << "the answer came inside Uninit";
  EXPECT_EQ(mail_app.sign_ins.size(), 1u);
  EXPECT_THAT(laptop.RotatePUK(), Succeeds());
}

// The same when the host ends and lets go of the service too: a mail or voicemail service keeps
// itself, and the run that it borrows, until its Uninit returns, whoever else holds them.
TEST_F(ServiceLifecycleTest, TheHostMayLetADependantAndTheServiceGoFromInsideItsUninit) {
  laptop.Enroll();
  laptop.Quit();
  for (const bool voicemail : {false, true}) {
    SCOPED_TRACE(voicemail ? "voicemail" : "mail");
    ServiceApp app(laptop.machine, &server);
    std::shared_ptr<IService> service = CreateOvServiceShared();
    app.web.Connect(*service);
    service->Init(&app, &laptop.machine.secrets, &laptop.machine.dedicated_secrets);
    service->InitUserPersistentAuth(alice, laptop.machine.hardware_id, laptop.token,
                                    server.Address(), laptop.options);
    ASSERT_TRUE(app.sign_ins.Next().ok);
    TestApp<wmail::IWmailApp> mail_app(laptop.machine);
    VoicemailApp voicemail_app(laptop.machine);
    AppState& dependant_app = voicemail ? static_cast<AppState&>(voicemail_app) : mail_app;
    std::shared_ptr<IOvCommonHandler> dependant;
    // Its answer to the sign-in waits in the queue.
    if (voicemail) {
      const auto made = service->CreateVoicemailShared();
      ASSERT_THAT(made->Init(&voicemail_app), Succeeds());
      made->InitUserPersistentAuth(InitUserPersistentAuthOptions());
      dependant = made;
    } else {
      const auto made = service->CreateWmailShared();
      made->Init(&mail_app, &laptop.machine.secrets);
      made->InitUserPersistentAuth(alice, laptop.machine.hardware_id, laptop.token,
                                   server.Address(), laptop.options);
      dependant = made;
    }
    dependant_app.on_callback = [&] {
      dependant.reset();
      service->Uninit();
      app.web.Disconnect();
      service.reset();
    };
    IOvCommonHandler* const held = dependant.get();
    held->Uninit();
    EXPECT_EQ(service, nullptr) << "the answer came inside Uninit";
    EXPECT_EQ(dependant_app.sign_ins.size(), 1u);
  }
}

TEST_F(ServiceLifecycleTest, CallbacksMayCallBackIn) {
  IService& service = laptop.service();
  ServiceApp& app = laptop.app();
  app.on_answer = [&](Id id) {
    if (id == "too early") {
      service.InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(),
                                     laptop.options);
    } else if (id == "first") {
      service.GetIdentityAndDevices("second");
    } else if (id == "second") {
      service.Uninit();
      laptop.Init();
    }
  };
  service.RotatePUK("too early");
  EXPECT_TRUE(app.sign_ins.Next().ok);
  service.ProvisionFirstDevice("first", {});
  EXPECT_THAT(app.answers.Take<ErrorOrResult<IdentityAndDevices>>("second"), Succeeds());

  laptop.Enroll();
  app.on_logout = [&] {
    service.Uninit();
    laptop.Init();
  };
  server.RevokeDevices(alice, {laptop.device_id()});
  laptop.PushSelfUpdate();
  app.logouts.Next();
  EXPECT_TRUE(laptop.SignIn().ok);
}

}  // namespace
}  // namespace orvane::test
