// The mail service from its creation to its end, and hosts that call it at awkward moments.

#include "core/worker_thread_pool.h"
#include "storage/load_user_arg.h"
#include "storage/user_loader.h"
#include "testing/runtime/waiting.h"
#include "tests/mail_fixture.h"

namespace orvane::test {
namespace {

using namespace wmail;
using ::testing::HasSubstr;

class MailLifecycleTest : public MailFixture {
 protected:
  MailClient& mail = alice.mail;
  IWmail& service = mail.service();
};

TEST_F(MailLifecycleTest, StaysSilentUntilItsUserHasSignedInToTheService) {
  // A plain ServiceClient, since a MailDevice would enrol and start mail in its constructor.
  ServiceClient desktop(server, alice.uid, {.name = "desktop", .clock = &clock});
  MailClient early(desktop);
  EXPECT_THAT(static_cast<Wmail&>(early.service()).InitV2(&early.app),
              FailsWith(ErrorCode::kGeneric, "must first be called on the Service"));

  // A request that answers through the app gets no answer here, not even an error, while the calls
  // that return directly report one. ParseManifest fails on the junk itself, so it needs no
  // sign-in.
  early.service().HasIdentityByEmail("id", kAlice);
  PumpPending();
  EXPECT_EQ(early.app.answers.size(), 0u);
  EXPECT_EQ(early.service().GetUserID(), "");
  EXPECT_THAT(early.service().EncryptPiece("Hi"), FailsWith(ErrorCode::kUninitialized));
  EXPECT_THAT(early.service().ParseManifest("junk"), FailsWith(ErrorCode::kProtobufParse));

  desktop.Enroll();
  early.Start();
  EXPECT_EQ(early.service().GetUserID(), "alice");
  EXPECT_THAT([&] { static_cast<Wmail&>(early.service()).SetGlobalContext(nullptr); },
              ThrowsError(ErrorCode::kGeneric, "SetGlobalContext: already inited"));
}

TEST_F(MailLifecycleTest, TheHostMaySignInFromInsideARefusal) {
  // Uninit and then Init alone leave mail with an app to answer but no signed-in user, so the
  // request below is refused rather than dropped.
  service.Uninit();
  mail.Init();
  mail.app.on_answer = [&](MailApp::Id id) {
    // The answer to the retry arrives here too; without this check it would start another sign-in
    // and another retry.
    if (id != "early") return;
    service.InitUserPersistentAuth(alice.uid, alice.machine.hardware_id, "", "", alice.options);
    service.EncryptLabel("retry", kAlice, "Receipts");
  };

  service.EncryptLabel("early", kAlice, "Receipts");
  EXPECT_THAT(mail.app.answers.TryTake<MailApp::Text>("early").value(),
              FailsWith(ErrorCode::kUninitialized));
  EXPECT_TRUE(mail.app.HasLogged(
      "OnLabelEncryptedTask:  call_id: early; is_result: false error: <error code:1011>: "));
  EXPECT_THAT(mail.app.answers.Take<MailApp::Text>("retry"), Succeeds());
}

TEST_F(MailLifecycleTest, ASignInWithTheWrongIdsCanBeCorrected) {
  EXPECT_THAT(mail.SignIn(UserID("bob"), alice.machine.hardware_id).message,
              HasSubstr("GCtx previously inited with alice unable to re-init with bob"));
  // The user is right this time and only the hardware ID differs, which is refused as well. After
  // both failures requests still report uninitialized, until the right pair is given.
  const SignInResult elsewhere = mail.SignIn(alice.uid, "elsewhere");
  EXPECT_FALSE(elsewhere.ok);
  EXPECT_THAT(elsewhere.message, HasSubstr("GCtx previously inited hardware ID "));
  EXPECT_FALSE(service.InitUserPersistentAuthComplete(alice.uid));
  EXPECT_THAT(mail.HasIdentity(kAlice), FailsWith(ErrorCode::kUninitialized));

  EXPECT_TRUE(mail.SignIn().ok);
  EXPECT_TRUE(service.InitUserPersistentAuthComplete(alice.uid));
  EXPECT_FALSE(service.InitUserPersistentAuthComplete(UserID("bob")));
  EXPECT_THAT(mail.HasIdentity(kAlice), Succeeds());
}

TEST_F(MailLifecycleTest, UninitCancelsRequestsAndKeepsSessionsAndTheService) {
  const uint64_t session = Require(mail.Open(Send(alice, kAlice)));
  // Holding the lookup keeps the request unfinished, and waiting until one call is held ensures
  // that Uninit meets it under way.
  alice.app().web.Inject(WebLink::Fault::kHoldRequest, "entityInfoViaEmailBatch");
  service.HasIdentityByEmail("pending", kOutsider);
  PumpUntil([&] { return alice.app().web.held() == 1; });

  service.Uninit();
  EXPECT_THAT(mail.app.answers.TryTake<MailApp::Identity>("pending").value(),
              FailsWith(ErrorCode::kCanceled));
  EXPECT_THAT(service.Size(session), FailsWith(ErrorCode::kUninitialized));

  // From here the log must not grow: the late error report, the released reply and the key
  // rotation all come after Uninit.
  const size_t lines = mail.app.log.size();
  alice.internals().reportErr(alice.internals().mainThreadCtx(), ErrorDesc(1, "too late"));
  alice.app().web.Release();
  EXPECT_THAT(alice.RotatePUK(), Succeeds());
  EXPECT_EQ(mail.app.log.size(), lines);

  mail.Start();
  // The session number from before Uninit works again without another Open. Its size is 1 because
  // Send composes a single piece.
  EXPECT_EQ(Require(service.Size(session)), 1u);
  EXPECT_THAT(mail.HasIdentity(kOutsider), Succeeds());
}

// Mail's Uninit waits for its running jobs before it leaves the inbox; a load of the Service's that
// learns meanwhile of this device's approval leaves mail to hear of it when it signs in again.
TEST_F(MailLifecycleTest, AnApprovalLearntWhileMailStopsIsToldAtItsNextSignIn) {
  MailDevice phone(server, alice.uid,
                   {.name = "phone",
                    .type = DeviceType::PHONE,
                    .clock = &clock,
                    .delivery = WebLink::Delivery::kOwnThread});
  alice.Review();
  GlobalContext& gctx = *phone.internals().GCtx();
  const ContextPtr mail_ctx = phone.internals().mainThreadCtx();
  // The load uses this context, marked as the Service's, because the job's own one is already
  // canceled when the load begins.
  ContextPtr service_ctx = mail_ctx->CloneToWorker();
  service_ctx->SetSrcApp(SourceApplication::OV_SERVICE);

  Event started;
  std::future<void> job =
      gctx.GetWorkerPoolOrNull()->PushTask(mail_ctx, [&](const ContextPtr& ctx) {
        started.Set();
        if (!AwaitCancellation(ctx)) return;
        gctx.GetUserLoader()->LoadUser(service_ctx, LoadUserArg(alice.uid).SetForceLatest());
      });
  // Uninit must find the job running. The job then waits for the cancellation and only afterwards
  // loads the user, which puts the news of the approval between the start of Uninit and its end.
  started.Await();
  phone.mail.service().Uninit();
  Await(std::move(job));
  // Once the Service's app has taken its notice, an empty queue in mail's app means that the
  // notice was withheld, not that it is still to come.
  phone.app().approvals.Next();
  ASSERT_TRUE(phone.mail.app.approvals.empty());

  // The notice comes as the sign-in registers, ahead of the sign-in's answer.
  phone.mail.Start();
  EXPECT_EQ(phone.mail.app.approvals.size(), 1u);
}

TEST_F(MailLifecycleTest, ARequestThatThePoolRefusesIsAnswered) {
  WorkerThreadPool& pool = *alice.internals().GCtx()->GetWorkerPoolOrNull();
  const ContextPtr ctx = alice.internals().mainThreadCtx();
  // Stops the pool for mail's app type while the user stays signed in. The refused request is
  // answered with an error, so its caller is not left waiting.
  pool.StopAppType(ctx);
  EXPECT_THAT(mail.HasIdentity(kAlice), FailsWith(ErrorCode::kGeneric, "not running"));

  pool.StartAppType(ctx);
  EXPECT_THAT(mail.HasIdentity(kAlice), Succeeds());
}

TEST_F(MailLifecycleTest, OutlivesTheServiceThatMadeIt) {
  alice.Quit();
  service.EncryptLabel("late", kAlice, "Receipts");
  mail.Init();
  PumpPending();
  EXPECT_EQ(mail.app.answers.size(), 0u);
  EXPECT_THAT(service.EncryptPiece("Hi"), FailsWith(ErrorCode::kUninitialized));
}

TEST_F(MailLifecycleTest, ClosingASessionLetsARunningReadFinish) {
  // 4 << 20 is 4,194,304 bytes, which makes each read long enough that the close is likely to land
  // inside one.
  const std::string body(4 << 20, 'x');
  const Mail big = Send(alice, kAlice, body);
  const uint64_t session = Require(mail.Open(big));

  std::atomic<int> reads = 0;
  Job reader([&] {
    for (;; ++reads) {
      const auto piece = service.DecryptAndVerifyByIndex(session, 0, big.pieces[0]);
      // The loop ends on an error or on a wrong body. A wrong body is returned as a success, so
      // the expectation of an error below also catches a read spoilt by the close.
      if (piece.IsError() || piece.GetResult() != body) return piece;
    }
  });
  PumpUntil([&] { return reads > 0; });
  service.CloseDecrypterSession(session);
  EXPECT_THAT(reader.Get(), FailsWith(ErrorCode::kGeneric, "Invalid DecrypterSessionID"));
}

TEST_F(MailLifecycleTest, AnAccountThatDemandsANewerLibraryStopsAllMail) {
  const Mail old_mail = Send(alice, kAlice);
  EXPECT_EQ(Require(service.CheckMinManifestVersion()), ManifestVersionObsolescence::OKAY);
  server.SetMinManifestVersion("acme", 23);
  // Alice's client takes up the raised minimum with this reload, and the check then turns from
  // OKAY to OBSOLETE.
  Require(alice.GetIdentityAndDevices());

  EXPECT_EQ(Require(service.CheckMinManifestVersion()), ManifestVersionObsolescence::OBSOLETE);
  const auto too_old = FailsWith(ErrorCode::kUpgradeRequired);
  EXPECT_THAT(service.EncryptPiece("Hi"), too_old);
  // Empty input is enough, because the version is checked first: a parse or decryption error here
  // would mean that the order had changed.
  EXPECT_THAT(service.DecryptPiece({}, ""), too_old);
  EXPECT_THAT(mail.Compose({.to = {kAlice}, .pieces = {}}), too_old);
  EXPECT_THAT(mail.Open(old_mail), too_old);
  EXPECT_THAT(mail.HasIdentity(kAlice), too_old);
  EXPECT_THAT(mail.EncryptLabel(kAlice, "Hi"), too_old);
  EXPECT_THAT(mail.DecryptLabel(kAlice, ""), too_old);
  EXPECT_THAT(mail.VerifyFingerprint(kAlice, ""), too_old);
  EXPECT_THAT(mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds), too_old);
}

TEST_F(MailLifecycleTest, WithdrawnRequestsSaySo) {
  // Each withdrawn request is still answered through the app, with its own name in the message, so
  // empty arguments will do.
  const auto withdrawn = [](const std::string& name) {
    return FailsWith(ErrorCode::kGeneric, name + " is deprecated");
  };
  const std::vector<std::string> nobody;
  EXPECT_THAT(mail.Ask<MailApp::Text>(&IWmail::CreateManifest, "", nobody, nobody,
                                      std::vector<ManifestEntry>(), "", KeyResolutionOptions()),
              withdrawn("CreateManifest"));
  EXPECT_THAT(mail.Ask<ErrorOrResult<uint64_t>>(&IWmail::OpenDecrypterSession, "", "", "", "",
                                                DecryptOptions()),
              withdrawn("OpenDecrypterSession"));
  EXPECT_THAT(mail.Ask<ErrorOrResult<UserKeysAtSeqno>>(&IWmail::UserKeys), withdrawn("UserKeys"));
  EXPECT_THAT(mail.Ask<ErrorOrResult<GrantDelegateHistoricalAccessResponse>>(
                  &IWmail::GrantDelegateHistoricalAccess, "", ""),
              withdrawn("GrantDelegateHistoricalAccess"));
}

}  // namespace
}  // namespace orvane::test
