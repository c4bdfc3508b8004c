// Signing an escrow administrator in, and setting up their devices.

#include "core/user_ids.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "session/push_topics.h"
#include "tests/escrow_fixture.h"

namespace orvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kNotice[] = "setAccountEscrowAdmin";
constexpr char kLockdown[] = "user/setLockdown";

class EscrowSetUpTest : public EscrowFixture {
 protected:
  UserID AdminID() const { return internals().GCtx()->GetUID(); }

  // Another machine of the same member of staff.
  struct SecondDesk : ServiceClient {
    explicit SecondDesk(ServiceClient& first)
        : ServiceClient(first.server, first.uid, {.name = "spare", .clock = first.clock()}) {
      Enroll();
    }

    EscrowClient admin{*this};
  };
};

TEST_F(EscrowSetUpTest, ThePromptsLeadToLockdownAndTheServerIsTold) {
  EXPECT_TRUE(IsEscrowAdminUID(AdminID()));
  EXPECT_EQ(AdminID().str().size(), 30u);
  EXPECT_TRUE(admin.service().InitUserPersistentAuthComplete(AdminID()));
  EXPECT_FALSE(admin.service().InitUserPersistentAuthComplete(desk.uid));
  EXPECT_FALSE(Require(admin.DeviceIsProvisionedAndApproved()));

  const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
  EXPECT_EQ(asked->request, std::string("\x08\x07\x12\x00", 4));
  EXPECT_EQ(server.Seqno(AdminID()), 0u);

  const CommandAnswer key_shown = admin.Confirm(*asked);
  EXPECT_EQ(key_shown->cmd_type, EA_BACKUPKEY_GENERATED);
  EXPECT_FALSE(key_shown.consented);
  EXPECT_FALSE(key_shown->generated_backup_key.backup_key.empty());
  EXPECT_EQ(key_shown->identity_and_devices.current_device_info.name, "desk - escrow@example.com");
  EXPECT_TRUE(server.ChainState(AdminID()).IsLockdownEnabled());
  EXPECT_EQ(server.EscrowAdmin("acme"), AdminID());

  const CommandAnswer review = admin.Confirm(*key_shown);
  EXPECT_EQ(review->cmd_type, EA_REVIEW);
  const CommandAnswer done = admin.Confirm(*review);
  EXPECT_EQ(done->cmd_type, SUCCESS);
  EXPECT_TRUE(done.consented);
  EXPECT_TRUE(Require(admin.DeviceIsProvisionedAndApproved()));

  const uint64_t seqno = server.Seqno(AdminID());
  EXPECT_THAT(admin.EnsureDeviceIsProvisioned().prompt, FailsWith(ErrorCode::kAlreadyEscrowDevice));
  EXPECT_EQ(admin.Confirm(*asked)->cmd_type, SUCCESS);
  EXPECT_EQ(server.Seqno(AdminID()), seqno);
  EXPECT_EQ(server.CallCount(kNotice), 1u);
  EXPECT_THAT(admin.app.errors.All(), ::testing::IsEmpty());
}

// The host ends the escrow service and starts it again from inside the prompt that shows the
// backup key. The run that the prompt belonged to is gone by the time the prompt has been taken.
TEST_F(EscrowSetUpTest, AnInitFromInsideTheBackupKeyPromptLeavesTheNextRunWorking) {
  const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
  bool restarted = false;
  admin.app.on_answer = [&](const std::string&) {
    if (std::exchange(restarted, true)) return;
    admin.service().Uninit();
    EXPECT_THAT(admin.Init(), Succeeds());
  };
  const CommandAnswer key_shown = admin.Confirm(*asked);
  EXPECT_EQ(key_shown->cmd_type, EA_BACKUPKEY_GENERATED);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(admin.SignIn().ok);
  EXPECT_TRUE(Require(admin.DeviceIsProvisionedAndApproved()));
}

// The host lets go of the escrow service from inside that prompt and restarts the Service, which
// then lets go of it too: the escrow service is destroyed before the prompt has been taken.
TEST_F(EscrowSetUpTest, AnEscrowServiceDestroyedFromInsideTheBackupKeyPromptLeavesNothingBehind) {
  const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
  const std::weak_ptr<EscrowService> escrow = internals().weak_from_this();
  bool destroyed = false;
  admin.app.on_answer = [&](const std::string&) {
    if (escrow.expired()) return;
    admin.Release();
    desk.service().Uninit();
    desk.Init();
    destroyed = escrow.expired();
  };
  EXPECT_EQ(admin.Confirm(*asked)->cmd_type, EA_BACKUPKEY_GENERATED);
  ASSERT_TRUE(destroyed);
  ASSERT_TRUE(desk.SignIn().ok);
  EscrowClient next(desk);
  next.Start();
  EXPECT_THAT(next.DeviceIsProvisionedAndApproved(), Succeeds());
}

TEST_F(EscrowSetUpTest, TheAdministratorIsFoundAgainAfterUninit) {
  admin.SetUp();
  const UserID first = AdminID();
  admin.service().Uninit();
  admin.Start();
  EXPECT_EQ(AdminID(), first);
  EXPECT_TRUE(Require(admin.DeviceIsProvisionedAndApproved()));
}

TEST_F(EscrowSetUpTest, ASetUpThatFailsHalfWayIsFinishedLaterAndStillShowsItsKey) {
  server.FailNext(kLockdown, ApiError::BadRequest("no lockdown"));
  server.FailNext(kNotice, ApiError::BadRequest("no notice"));
  for (const char* failure : {"no lockdown", "no notice"}) {
    const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
    ASSERT_EQ(asked->cmd_type, EA_ENSURE_DEVICE_PROVISIONED);
    EXPECT_THAT(admin.Confirm(*asked).prompt.GetError().printf(), HasSubstr(failure));
  }
  EXPECT_TRUE(server.EscrowAdmin("acme").empty());

  const CommandAnswer key_shown = admin.Confirm(*admin.EnsureDeviceIsProvisioned());
  EXPECT_EQ(server.EscrowAdmin("acme"), AdminID());
  ASSERT_EQ(key_shown->identity_and_devices.devices.size(), 1u);
  EXPECT_EQ(key_shown->generated_backup_key.device.device_id,
            key_shown->identity_and_devices.devices[0].device_id);
  EXPECT_FALSE(key_shown->generated_backup_key.backup_key.empty());
  EXPECT_THAT(admin.EnsureDeviceIsProvisioned().prompt, FailsWith(ErrorCode::kAlreadyEscrowDevice));
}

// Until the key server has been told, only this device knows who the new administrator is.
TEST_F(EscrowSetUpTest, ASetUpThatFailsHalfWayIsResumedAfterARestartWithTheSameAdministrator) {
  const UserID first = AdminID();
  for (const char* step : {kLockdown, kNotice}) {
    server.FailNext(step, ApiError::BadRequest("not now"));
    EXPECT_THAT(admin.Confirm(*admin.EnsureDeviceIsProvisioned()).prompt.GetError().printf(),
                HasSubstr("not now"));
    admin.service().Uninit();
    admin.Start();
    EXPECT_EQ(AdminID(), first) << step;
  }
  const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
  ASSERT_EQ(asked->cmd_type, EA_ENSURE_DEVICE_PROVISIONED);
  // The restarts lost the text of the keys made so far, so the set-up shows a new one.
  EXPECT_EQ(admin.Confirm(*asked)->cmd_type, EA_BACKUPKEY_GENERATED);
  EXPECT_EQ(server.EscrowAdmin("acme"), first);
  EXPECT_TRUE(server.ChainState(first).IsLockdownEnabled());

  admin.service().Uninit();
  admin.Start();
  EXPECT_EQ(AdminID(), first);
  EXPECT_THAT(admin.EnsureDeviceIsProvisioned().prompt, FailsWith(ErrorCode::kAlreadyEscrowDevice));
  EXPECT_EQ(server.CallCount(kNotice), 2u);
}

class EscrowSetUpRestartTest : public EscrowSetUpTest,
                               public ::testing::WithParamInterface<const char*> {};

// The set-up fails at a step after it has made its backup key, and a restart loses the key's text
// before any prompt has shown it. That key is held by nobody: the set-up that resumes shows a new
// one, lockdown or not, and the key that it shows is the one that approves the next device.
TEST_P(EscrowSetUpRestartTest, ASetUpCutShortByARestartShowsABackupKeyThatApprovesTheNextDevice) {
  server.FailNext(GetParam(), ApiError::BadRequest("not now"));
  EXPECT_THAT(admin.Confirm(*admin.EnsureDeviceIsProvisioned()).prompt, Not(Succeeds()));
  admin.service().Uninit();
  admin.Start();

  const CommandAnswer asked = admin.EnsureDeviceIsProvisioned();
  ASSERT_EQ(asked->cmd_type, EA_ENSURE_DEVICE_PROVISIONED);
  const CommandAnswer key_shown = admin.Confirm(*asked);
  ASSERT_THAT(key_shown.prompt, Succeeds());
  ASSERT_EQ(key_shown->cmd_type, EA_BACKUPKEY_GENERATED);
  const std::string backup_key = key_shown->generated_backup_key.backup_key;
  EXPECT_TRUE(server.ChainState(AdminID()).IsLockdownEnabled());
  EXPECT_EQ(server.EscrowAdmin("acme"), AdminID());
  // Once shown, the key counts across a restart, and the set-up is done.
  admin.service().Uninit();
  admin.Start();
  EXPECT_THAT(admin.EnsureDeviceIsProvisioned().prompt, FailsWith(ErrorCode::kAlreadyEscrowDevice));

  SecondDesk spare(desk);
  spare.admin.Start();
  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  ASSERT_EQ(needed->cmd_type, EA_APPROVAL_NEEDED);
  const CommandAnswer review = spare.admin.Confirm(*needed, {.backup_key_text = backup_key});
  EXPECT_EQ(spare.admin.Confirm(*review)->cmd_type, SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, EscrowSetUpRestartTest, ::testing::Values(kLockdown, kNotice));

// The key server keeps the set-up's backup key back, so that its text is never shown, and puts it
// on the chain later. Nobody holds that key, so it does not stand for the one that the set-up owes:
// the set-up makes another, shows it, and ends in lockdown.
TEST_F(EscrowSetUpTest, ABackupKeyThatTheServerKeptBackIsReplacedByOneThatIsShown) {
  constexpr char kBackupKey[] = "device/addAndApprove";
  server.AnswerNext(kBackupKey, {});
  EXPECT_THAT(admin.Confirm(*admin.EnsureDeviceIsProvisioned()).prompt,
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  const auto withheld = server.Requests<v1::PostDeviceAddAndApproveRequest>(kBackupKey).back();
  OnWorker([&] {
    const ContextPtr ctx = internals().mainThreadCtx()->CloneToWorker();
    internals().GCtx()->GetOVClient()->PostDeviceAddAndApprove(ctx, withheld);
  });
  ASSERT_EQ(server.ChainState(AdminID()).GetDevices().size(), 2u);

  const CommandAnswer key_shown = admin.Confirm(*admin.EnsureDeviceIsProvisioned());
  ASSERT_EQ(key_shown->cmd_type, EA_BACKUPKEY_GENERATED) << key_shown.prompt.GetError().printf();
  EXPECT_FALSE(key_shown->generated_backup_key.backup_key.empty());
  EXPECT_TRUE(server.ChainState(AdminID()).IsLockdownEnabled());
  EXPECT_EQ(server.EscrowAdmin("acme"), AdminID());
}

// The key server answers the lockdown as taken and keeps it back. The set-up is not done: the
// administrator's chain would let in devices that the server adds. The next attempt turns lockdown
// on, and shows the key that the first one made.
TEST_F(EscrowSetUpTest, ALockdownThatTheChainDoesNotShowLeavesTheSetUpToFinish) {
  server.AnswerNext(kLockdown, {});
  const CommandAnswer first = admin.Confirm(*admin.EnsureDeviceIsProvisioned());
  EXPECT_THAT(first.prompt, FailsWith(ErrorCode::kSigchainChangedSinceReview));
  EXPECT_FALSE(server.ChainState(AdminID()).IsLockdownEnabled());

  const CommandAnswer key_shown = admin.Confirm(*admin.EnsureDeviceIsProvisioned());
  ASSERT_EQ(key_shown->cmd_type, EA_BACKUPKEY_GENERATED);
  EXPECT_FALSE(key_shown->generated_backup_key.backup_key.empty());
  EXPECT_TRUE(server.ChainState(AdminID()).IsLockdownEnabled());
  EXPECT_EQ(server.EscrowAdmin("acme"), AdminID());
}

// The key server answers the notice as taken and keeps it back: the account's chain does not name
// the administrator, so the set-up is not done, and a restart finds the same administrator again.
TEST_F(EscrowSetUpTest, ANoticeThatTheAccountsChainDoesNotShowIsResumedWithTheSameAdministrator) {
  const UserID first = AdminID();
  server.AnswerNext(kNotice, {});
  EXPECT_THAT(admin.Confirm(*admin.EnsureDeviceIsProvisioned()).prompt,
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  EXPECT_TRUE(server.EscrowAdmin("acme").empty());
  admin.service().Uninit();
  admin.Start();
  EXPECT_EQ(AdminID(), first);

  // The restart lost the text of the set-up's backup key, so the set-up shows another.
  const CommandAnswer done = admin.Confirm(*admin.EnsureDeviceIsProvisioned());
  EXPECT_EQ(done->cmd_type, EA_BACKUPKEY_GENERATED);
  EXPECT_EQ(server.EscrowAdmin("acme"), first);
}

TEST_F(EscrowSetUpTest, ARejectedAdministratorIsLoggedOutInPlaceOfAnAnswer) {
  server.FailNext(kNotice, {403, OrvanedErrorCode::kEscrowDeviceRejected, "there is another"});
  admin.service().OnDisplayConsentPrompt("id", admin.EnsureDeviceIsProvisioned()->request, {});
  EXPECT_EQ(admin.app.logouts.Next(), AdminID());
  EXPECT_EQ(admin.app.answers.size(), 0u);
}

TEST_F(EscrowSetUpTest, ASecondDeviceIsApprovedByTheBackupKeyAndByNoOther) {
  const std::string backup_key = admin.SetUp();
  MailDevice bob = NewUser("bob");
  const Mail mail = Send(alice, kBob);
  const std::string foreign_key = Require(bob.GenerateBackupKey()).backup_key;

  SecondDesk spare(desk);
  spare.admin.Start();
  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  ASSERT_EQ(needed->cmd_type, EA_APPROVAL_NEEDED);
  EXPECT_EQ(spare.admin.EnsureDeviceIsProvisioned()->cmd_type, EA_APPROVAL_NEEDED);
  EXPECT_FALSE(Require(spare.admin.DeviceIsProvisionedAndApproved()));
  EXPECT_THAT(spare.admin.Read(mail), FailsWith(ErrorCode::kEscrowAccessDenied));

  const uint64_t seqno = server.Seqno(AdminID());
  EXPECT_THAT(spare.admin.Confirm(*needed, {.backup_key_text = foreign_key}).prompt,
              FailsWith(ErrorCode::kDeviceNotFound));
  EXPECT_THAT(spare.admin.Confirm(*needed, {.backup_key_text = "junk"}).prompt, Not(Succeeds()));
  EXPECT_EQ(server.Seqno(AdminID()), seqno);

  const CommandAnswer review = spare.admin.Confirm(*needed, {.backup_key_text = backup_key});
  EXPECT_EQ(review->printf(), StrCat("WebPromptText<cmd_type: EA_REVIEW_FROM_BACKUP_KEY request:",
                                     review->request.size(), " bytes >"));
  EXPECT_EQ(spare.admin.Confirm(*review)->cmd_type, SUCCESS);
  EXPECT_TRUE(Require(spare.admin.DeviceIsProvisionedAndApproved()));
  EXPECT_TRUE(spare.admin.app.approvals.Next().approved_by_backup_key);
  EXPECT_THAT(spare.admin.Read(mail), Succeeds());

  EXPECT_THAT(spare.admin.Confirm(*review).prompt,
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  const CommandAnswer nothing_new = spare.admin.Confirm(*needed, {.backup_key_text = backup_key});
  EXPECT_EQ(spare.admin.Confirm(*nothing_new)->cmd_type, SUCCESS);
}

// The key server keeps back the administrator's boxes while the second device, which lockdown
// keeps from every key, reads the chain as the backup key. The key can hand on only what it opened,
// and the device is approved once: whether the review waits for the boxes or goes ahead, the device
// it approves reads the mail that the first one read, whose escrow device key was boxed to the
// administrator's first key.
TEST_F(EscrowSetUpTest, ADeviceApprovedByABackupKeyWhoseBoxesWereKeptBackReadsWhatTheFirstRead) {
  const std::string backup_key = admin.SetUp();
  MailDevice bob = NewUser("bob");
  const Mail mail = Send(alice, kBob);
  ASSERT_THAT(admin.Read(mail), Succeeds());
  SecondDesk spare(desk);
  spare.admin.Start();
  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  ASSERT_EQ(needed->cmd_type, EA_APPROVAL_NEEDED);
  const CommandAnswer review = spare.admin.Confirm(*needed, {.backup_key_text = backup_key});

  server.TamperWithUser(AdminID(), [](v1::SigchainBatchResult& result) {
    result.mutable_response()->clear_puk_seeds();
  });
  const CommandAnswer first = spare.admin.Confirm(*review);
  server.ServeUserHonestly(AdminID());
  if (first.prompt.IsError() || first->cmd_type != SUCCESS) {
    const CommandAnswer again = spare.admin.Confirm(*needed, {.backup_key_text = backup_key});
    EXPECT_EQ(spare.admin.Confirm(*again)->cmd_type, SUCCESS);
  }
  EXPECT_TRUE(Require(spare.admin.DeviceIsProvisionedAndApproved()));
  EXPECT_THAT(spare.admin.Read(mail), Succeeds())
      << "the device was approved without the key's history"
      << (first.prompt.IsError() ? "" : ", and the review said it was done");
}

TEST_F(EscrowSetUpTest, AReviewRevokesTheListedDeviceWhichThenLogsOut) {
  admin.SetUp();
  SecondDesk spare(desk);
  spare.admin.Start();
  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  EXPECT_THAT(admin.GenerateBackupKey().prompt, FailsWith(ErrorCode::kReviewRequired));

  const CommandAnswer review = admin.Input({{"escrow_action", "ea-review"}});
  Require(
      admin.Confirm(*review, {{OVDeviceID(needed->identity_and_devices.current_device.device_id)}})
          .prompt);
  spare.service().OnWPNSPushData(PushNotice(push_topics::kEscrowAdminUpdate));
  EXPECT_EQ(spare.admin.app.logouts.Next(), AdminID());
  EXPECT_THAT(spare.admin.SignIn().message, HasSubstr("after a logout"));

  EXPECT_EQ(admin.Confirm(*admin.GenerateBackupKey())->cmd_type, EA_REVIEW);
}

// A delete that fails by throwing leaves a key that could not be deleted, which keeps nobody from
// hearing of the logout.
TEST_F(EscrowSetUpTest, ALogoutWhoseDeleteThrowsStillReachesTheHost) {
  admin.SetUp();
  SecondDesk spare(desk);
  spare.admin.Start();
  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  const CommandAnswer review = admin.Input({{"escrow_action", "ea-review"}});
  Require(
      admin.Confirm(*review, {{OVDeviceID(needed->identity_and_devices.current_device.device_id)}})
          .prompt);
  spare.machine.secrets.deletes_throw = true;
  spare.service().OnWPNSPushData(PushNotice(push_topics::kEscrowAdminUpdate));
  EXPECT_EQ(spare.admin.app.logouts.Next(), AdminID());
  EXPECT_THAT(spare.admin.SignIn().message, HasSubstr("after a logout"));
}

// The host is handed a second escrow service while the first works, and its Init is refused: the
// Service's notices still reach the one that is signed in, which learns that it has been revoked.
TEST_F(EscrowSetUpTest, ANoticeReachesTheSignedInEscrowServiceAfterAnotherIsHandedOut) {
  admin.SetUp();
  SecondDesk spare(desk);
  spare.admin.Start();
  EscrowClient refused(spare);
  EXPECT_THAT(refused.Init(), Not(Succeeds()));

  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  const CommandAnswer review = admin.Input({{"escrow_action", "ea-review"}});
  Require(
      admin.Confirm(*review, {{OVDeviceID(needed->identity_and_devices.current_device.device_id)}})
          .prompt);
  spare.service().OnWPNSPushData(PushNotice(push_topics::kEscrowAdminUpdate));
  EXPECT_EQ(spare.admin.app.logouts.Next(), AdminID());
}

// A sign-in again as a guest would rename the record that the logout deletes, and the next start
// would come back as the revoked device.
TEST_F(EscrowSetUpTest, ASignInAgainWithOtherOptionsIsRefusedAndTheLogoutDeletesTheKey) {
  admin.SetUp();
  SecondDesk spare(desk);
  spare.admin.Start();
  ASSERT_TRUE(spare.machine.dedicated_secrets.entries().contains(AdminID().str()));
  spare.admin.options.is_ephemeral = true;
  EXPECT_THAT(spare.admin.SignIn().message, HasSubstr("other options"));
  spare.admin.options.is_ephemeral = false;

  const CommandAnswer needed = spare.admin.Confirm(*spare.admin.EnsureDeviceIsProvisioned());
  const CommandAnswer review = admin.Input({{"escrow_action", "ea-review"}});
  Require(
      admin.Confirm(*review, {{OVDeviceID(needed->identity_and_devices.current_device.device_id)}})
          .prompt);
  spare.service().OnWPNSPushData(PushNotice(push_topics::kEscrowAdminUpdate));
  EXPECT_EQ(spare.admin.app.logouts.Next(), AdminID());
  EXPECT_FALSE(spare.machine.dedicated_secrets.entries().contains(AdminID().str()));
}

TEST_F(EscrowSetUpTest, OnlyARefusalOfTheAdministratorsIdLeadsToAnother) {
  admin.SetUp();
  const auto signs_in_as_the_admin_after = [&](const HttpAnswer& failure) {
    SecondDesk spare(desk);
    server.AnswerNext("deviceKey", failure);
    spare.admin.Start();
    return spare.admin.service().InitUserPersistentAuthComplete(AdminID());
  };
  EXPECT_TRUE(signs_in_as_the_admin_after(
      ApiError{409, OrvanedErrorCode::kSigchainConflict, "try again"}.ToAnswer()));
  EXPECT_FALSE(signs_in_as_the_admin_after(ApiError::Denied("not yours").ToAnswer()));
}

TEST_F(EscrowSetUpTest, WhatComesTooEarlyOrIncompleteIsRefused) {
  ServiceClient early(server, desk.uid, {.name = "early", .clock = &clock});
  EscrowClient escrow(early);
  EXPECT_THAT(escrow.service().Init(nullptr, nullptr, nullptr), FailsWith(1, "app is nullptr"));
  EXPECT_THAT(escrow.service().Init(&escrow.app, nullptr, nullptr), FailsWith(1, "ss is nullptr"));
  EXPECT_THAT(escrow.Init(), FailsWith(1, "must first be called on the Service"));
  EXPECT_EQ(escrow.SignIn().message, "initialization not completed");

  early.Enroll();
  Require(escrow.Init());
  escrow.options.escrow_service_email = "";
  EXPECT_THAT(escrow.SignIn().message, HasSubstr("cannot initialize escrow service without"));

  const auto refused = FailsWith(ErrorCode::kUninitialized);
  EXPECT_THAT(escrow.DeviceIsProvisionedAndApproved(), refused);
  EXPECT_THAT(escrow.GenerateBackupKey().prompt, refused);
  EXPECT_THAT(escrow.OpenMail(kBob, {}), refused);
  EXPECT_THAT(escrow.service().Size(1), refused);
  EXPECT_THAT(escrow.app.Length("session"), refused);
  EXPECT_THAT(escrow.app.Close("session"), refused);
}

// The host ends the escrow service, or starts it again, from the line of its start that names the
// build. The end is carried out as that Init returns, and gives the Service's pool up for another
// escrow service; the second Init is refused, and the first runs on.
TEST_F(EscrowSetUpTest, TheEscrowServiceMayBeEndedOrStartedFromInsideItsOwnStart) {
  admin.service().Uninit();
  std::function<void()> act;
  admin.app.on_log = [&](const std::string& line) {
    if (act && line.find("git hash") != std::string::npos) std::exchange(act, nullptr)();
  };

  act = [&] { admin.service().Uninit(); };
  EXPECT_THAT(admin.Init(), FailsWith(ErrorCode::kGeneric, "ended by an Uninit from inside it"));
  ASSERT_FALSE(act) << "it called back in";
  EXPECT_FALSE(internals().isInited()) << "Init went on after the host's Uninit";
  {
    EscrowClient other(desk);
    EXPECT_THAT(other.Init(), Succeeds()) << "the ended run still holds the pool";
  }

  Status inner = kSuccess;
  act = [&] { inner = admin.Init(); };
  EXPECT_THAT(admin.Init(), Succeeds());
  ASSERT_FALSE(act) << "it called back in";
  EXPECT_THAT(inner, FailsWith(ErrorCode::kGeneric, "Init called from inside Init"));
  admin.app.on_log = nullptr;
  EXPECT_TRUE(admin.SignIn().ok);
  EXPECT_THAT(admin.DeviceIsProvisionedAndApproved(), Succeeds());
}

TEST_F(EscrowSetUpTest, AFailureAfterTheDeviceKeyIsReportedAndTheNextSignInKeepsTheId) {
  // Fails the sign-in once, as it opens the database.
  struct FullLog : ILogger {
    void Log(const std::shared_ptr<Context>&, const std::string& line, const LogLevel&) override {
      if (line.starts_with("db filepath") && !std::exchange(failed, true)) {
        throw std::runtime_error("the log is full");
      }
    }
    bool failed = false;
  };
  admin.service().Uninit();
  internals().SetLog(std::make_unique<FullLog>());
  Require(admin.Init());
  EXPECT_THAT(admin.SignIn().message, HasSubstr("the log is full"));
  const UserID with_key = AdminID();

  EXPECT_TRUE(admin.SignIn().ok);
  admin.SetUp();
  EXPECT_EQ(server.EscrowAdmin("acme"), with_key);
}

}  // namespace
}  // namespace orvane::test
