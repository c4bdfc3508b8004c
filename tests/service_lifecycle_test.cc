// Init and Uninit of the service, against requests that come too early, too late or in between.

#include <chrono>
#include <filesystem>
#include <functional>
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
#include "tests/alice_fixture.h"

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

// Each under its name as the request id.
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
    MakeEveryRequest(laptop.service());
    laptop.PushSelfUpdate();
    PumpUntil([&] { return laptop.app().web.CountRequests() >= before + sent; });
    laptop.service().Uninit();

    const size_t answers = laptop.app().answers.size();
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

// Uninit cancels the requests under way, one waiting on the key server and one behind it, and each
// has its answer by the time Uninit returns: nothing more comes once the server sees the first.
TEST_F(ServiceLifecycleTest, ARequestInFlightAtUninitIsAnsweredBeforeItReturns) {
  laptop.Enroll();
  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "", WebLink::kAlways);
  laptop.service().RotatePUK("RotatePUK");
  laptop.service().RenameDevice("RenameDevice", "desk");
  PumpUntil([&] { return laptop.app().web.held() == 1; }, "a request at the key server");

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

// Run by run, the host ends the service from inside the next of its callbacks, while the other
// requests are still on their way, until a run has gone through without ending it.
TEST_F(ServiceLifecycleTest, TheServiceMayBeEndedFromInsideAnyCallback) {
  const std::vector<std::function<void(IService&)>> requests = {
      [](IService& service) { service.RotatePUK("RotatePUK"); },
      [](IService& service) { service.GetIdentityAndDevices("GetIdentityAndDevices"); },
      [](IService& service) { service.RenameDevice("RenameDevice", "desk"); },
      [](IService& service) { service.SetLockdownMode("SetLockdownMode", true); },
      [](IService& service) { service.GenerateBackupKey("GenerateBackupKey"); },
      [](IService& service) { service.DeviceIsProvisioned("DeviceIsProvisioned"); },
      [](IService& service) { service.RotateDeviceKey("RotateDeviceKey"); },
  };
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(StrCat("ended in callback ", nth));
    int calls = 0;
    bool ended = false;
    ServiceClient device{server, AddUser(StrCat("user", nth)), {.name = "desk", .clock = &clock}};
    device.Enroll();
    ServiceApp& app = device.app();
    const size_t before = app.answers.size();
    const auto count = [&] {
      if (ended || ++calls < nth) return;
      ended = true;
      device.service().Uninit();
    };
    app.on_callback = count;
    app.on_answer = [&](Id) { count(); };
    app.on_logout = count;
    for (const auto& request : requests) request(device.service());
    PumpUntil([&] { return ended || app.answers.size() - before == requests.size(); },
              "the answers");
    if (!ended) {
      EXPECT_GT(nth, static_cast<int>(requests.size()));
      return;
    }
    PumpPending();
    EXPECT_FALSE(device.service().InitUserPersistentAuthComplete(device.uid));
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
