// What an administrator does about escrowees, behind a consent prompt.

#include <optional>
#include <thread>

#include "escrow/commands/command.h"
#include "tests/escrow_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class EscrowCommandsTest : public EscrowedUsersFixture {
 protected:
  CommandAnswer AskToDelegate(const std::string& from, const std::string& to) {
    return admin.Input({{"escrow_action", "grant-delegation-access"},
                        {"delegator_email", from},
                        {"delegatee_email", to}});
  }
};

TEST_F(EscrowCommandsTest, RecoveryRevokesTheListedDeviceAndGivesTheOtherTheOldKeys) {
  const Mail old_mail = Send(alice, kBob, "Before the loss");
  bob.Quit();
  MailDevice thief = NewPhoneOf(bob);
  MailDevice phone = NewPhoneOf(bob);
  const OVDeviceID thiefs_id = thief.device_id();
  EXPECT_THAT(phone.mail.Read(old_mail), Not(Succeeds()));

  const CommandAnswer shown = AskToRecover(bob.uid);
  EXPECT_TRUE(shown->identity_and_devices.has_unreviewed_devices());
  EXPECT_TRUE(IsLoaded(bob.uid));
  const CommandAnswer done = admin.Confirm(*shown, {{thiefs_id}});
  EXPECT_EQ(done->cmd_type, SUCCESS);
  EXPECT_TRUE(done.consented);
  EXPECT_FALSE(done->identity_and_devices.has_unreviewed_devices());
  AwaitUnloaded(bob.uid);

  phone.PushSelfUpdate();
  phone.app().approvals.Next();
  EXPECT_THAT(Require(phone.mail.Read(old_mail)).pieces, ElementsAre("Before the loss"));
  thief.PushSelfUpdate();
  thief.app().logouts.Next();
  EXPECT_THAT(admin.Confirm(*shown).prompt, FailsWith(ErrorCode::kSigchainChangedSinceReview));
  EXPECT_THAT(admin.app.errors.All(), ::testing::IsEmpty());
}

// Uninit while the recovery waits on the key server: the host has its answer, and nothing is
// posted once the server sees the request.
TEST_F(EscrowCommandsTest, UninitCancelsARecoveryUnderWay) {
  bob.Quit();
  MailDevice phone = NewPhoneOf(bob);
  const CommandAnswer shown = AskToRecover(bob.uid);
  const uint64_t seqno = server.Seqno(bob.uid);
  admin.app.web.Inject(WebLink::Fault::kHoldRequest);
  admin.service().OnDisplayConsentPrompt("pending", shown->request, {});
  PumpUntil([&] { return admin.app.web.held() == 1; });

  admin.service().Uninit();
  const std::optional<CommandAnswer> answer = admin.app.answers.TryTake<CommandAnswer>("pending");
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(answer->prompt, FailsWith(ErrorCode::kCanceled));
  admin.app.web.Release();
  EXPECT_EQ(server.Seqno(bob.uid), seqno);
}

// The key server answers the recovery's approval as taken, and keeps it back.
TEST_F(EscrowCommandsTest, ARecoveryThatTheChainDoesNotShowIsNoSuccess) {
  const Mail old_mail = Send(alice, kBob, "Before the loss");
  bob.Quit();
  MailDevice phone = NewPhoneOf(bob);
  const CommandAnswer shown = AskToRecover(bob.uid);
  server.AnswerNext("device/approve", {});
  EXPECT_THAT(admin.Confirm(*shown).prompt,
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show"));
  phone.PushSelfUpdate();
  EXPECT_THAT(phone.mail.Read(old_mail), Not(Succeeds()));
}

TEST_F(EscrowCommandsTest, RecoveryTakesConsent) {
  server.AddUser({.uid = UserID("chainless"), .account_id = "acme"});
  for (const UserID& uid : {alice.uid, UserID("chainless")}) {
    EXPECT_THAT(AskToRecover(uid).prompt, FailsWith(ErrorCode::kEscrowAccessDenied));
    AwaitUnloaded(uid);
  }
  // Nobody consents for the administrator, whose own chain is not an escrowee's to recover.
  const uint64_t seqno = server.Seqno(internals().GCtx()->GetUID());
  EXPECT_THAT(AskToRecover(internals().GCtx()->GetUID()).prompt,
              FailsWith(ErrorCode::kEscrowAccessDenied, "not an escrowee"));
  EXPECT_EQ(server.Seqno(internals().GCtx()->GetUID()), seqno);
}

// The prompt keeps Bob's runtime from the clean-up until its confirmation; a withdrawal in between
// still stops the command, and ends the runtime that the prompt kept.
TEST_F(EscrowCommandsTest, AConsentWithdrawnAfterThePromptStopsTheCommand) {
  const CommandAnswer shown = AskToRecover(bob.uid);
  ASSERT_TRUE(IsLoaded(bob.uid));
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));

  EXPECT_THAT(admin.Confirm(*shown).prompt, FailsWith(ErrorCode::kEscrowAccessDenied));
  AwaitUnloaded(bob.uid);
  EXPECT_THAT(AskToRecover(bob.uid).prompt, FailsWith(ErrorCode::kEscrowAccessDenied));
}

// While a prompt keeps Bob's runtime, he withdraws and consents again, and then loses his laptop: a
// recovery is carried out in the name of the escrow device that his consent stands on now.
TEST_F(EscrowCommandsTest, ARecoveryAfterAConsentGivenAgainActsAsTheNewEscrowDevice) {
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_TRUE(IsLoaded(bob.uid));
  const UserID escrow_admin = server.EscrowAdmin("acme");
  server.SetEscrowAdmin("acme", UserID());
  bob.Review();
  server.SetEscrowAdmin("acme", escrow_admin);
  bob.Review();
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));

  bob.Quit();
  MailDevice phone = NewPhoneOf(bob);
  const CommandAnswer shown = AskToRecover(bob.uid);
  ASSERT_TRUE(shown->identity_and_devices.has_unreviewed_devices());
  const CommandAnswer done = admin.Confirm(*shown);
  ASSERT_THAT(done.prompt, Succeeds());
  EXPECT_EQ(done->cmd_type, SUCCESS);
  EXPECT_FALSE(done->identity_and_devices.has_unreviewed_devices());
}

// The confirmation lets go of the runtime that the prompt kept while a worker still holds a lease
// on it: the runtime ends with that lease.
TEST_F(EscrowCommandsTest, AConfirmedRuntimeEndsWithTheLastLeaseOnIt) {
  const CommandAnswer shown = AskToRecover(bob.uid);
  std::optional<ServiceHandler::UCtxPtr> lease =
      internals().GetServiceHandler()->getUserGCtx(internals().mainThreadCtx(), bob.uid);
  EXPECT_EQ(admin.Confirm(*shown)->cmd_type, SUCCESS);
  PumpPending();
  EXPECT_TRUE(IsLoaded(bob.uid));
  std::thread([&lease] { lease.reset(); }).join();
  PumpPending();
  EXPECT_FALSE(IsLoaded(bob.uid));
}

// Two recovery prompts for Bob are out at once. A confirmation cannot tell which prompt it answers,
// so the first lets go of his runtime; the second is still carried out, on the runtime loaded
// again.
TEST_F(EscrowCommandsTest,
       EachRecoveryPromptIsCarriedOutThoughAnEarlierConfirmationLetGoOfTheRuntime) {
  const CommandAnswer first = AskToRecover(bob.uid);
  const CommandAnswer second = AskToRecover(bob.uid);
  EXPECT_EQ(admin.Confirm(*first)->cmd_type, SUCCESS);
  AwaitUnloaded(bob.uid);
  EXPECT_EQ(admin.Confirm(*second)->cmd_type, SUCCESS);
  AwaitUnloaded(bob.uid);
}

TEST_F(EscrowCommandsTest, ADelegateIsGivenPastMailOnlyUnderTheFingerprintThatWasShown) {
  MailDevice carol = NewUser("carol");
  const Mail mail = Send(alice, kBob, "For Bob");

  const CommandAnswer stale = AskToDelegate("Bob@Example.com", kCarol);
  EXPECT_EQ(stale->delegator_email, kBob);
  EXPECT_EQ(stale->delegatee_fingerprint.fingerprint,
            Require(carol.GetIdentityAndDevices()).fingerprint.fingerprint);
  Require(carol.RotatePUK());
  EXPECT_THAT(admin.Confirm(*stale).prompt, FailsWith(ErrorCode::kFingerprintMismatch));
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);

  const uint64_t seqno = server.Seqno(bob.uid);
  EXPECT_EQ(admin.Confirm(*AskToDelegate(kBob, kCarol))->cmd_type, SUCCESS);
  EXPECT_EQ(server.Seqno(bob.uid), seqno + 1);
  EXPECT_THAT(Require(carol.mail.Read(mail)).pieces, ElementsAre("For Bob"));
  EXPECT_THAT(bob.GetIdentityAndDevices(), Succeeds());
  AwaitUnloaded(bob.uid);

  EXPECT_THAT(AskToDelegate(kBob, "nobody@example.com").prompt, Not(Succeeds()));
}

// The administrator's runtime runs no key maintenance; its next action as the user makes up the
// rotation that a grant could not post.
TEST_F(EscrowCommandsTest, ARotationThatAGrantLeftOwedIsMadeUpByTheNextActionAsTheUser) {
  NewUser("carol");
  const uint32_t granted = server.ChainState(bob.uid).GetNumPUKs();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  EXPECT_THAT(admin.Confirm(*AskToDelegate(kBob, kCarol)).prompt,
              FailsWith(ErrorCode::kPUKRotationOwed));
  AwaitUnloaded(bob.uid);
  server.Behave();
  EXPECT_EQ(server.ChainState(bob.uid).GetNumPUKs(), granted);

  // A prompt that acts as Bob, in a runtime of its own.
  EXPECT_THAT(AskToRecover(bob.uid).prompt, Succeeds());
  EXPECT_EQ(server.ChainState(bob.uid).GetNumPUKs(), granted + 1);
  const uint64_t seqno = server.Seqno(bob.uid);
  EXPECT_THAT(AskToRecover(bob.uid).prompt, Succeeds());
  EXPECT_EQ(server.Seqno(bob.uid), seqno);
  EXPECT_THAT(bob.GetIdentityAndDevices(), Succeeds());
}

TEST_F(EscrowCommandsTest, AQueryComesBackOnceItIsConfirmed) {
  const auto mail = admin.Confirm<Discovery>(
      *admin.Input({{"escrow_action", "email-discovery"}, {"discovery_query", "from:\"bob\""}}));
  EXPECT_EQ(mail.of, Discovery::Of::kMail);
  EXPECT_EQ(mail.query, "from:\"bob\"");
  EXPECT_TRUE(mail.consented);

  const auto voicemail = admin.Confirm<Discovery>(
      *admin.InputText(R"({"escrow_action": "voicemail-discovery", "discovery_query": 42})"));
  EXPECT_EQ(voicemail.of, Discovery::Of::kVoicemail);
  EXPECT_EQ(voicemail.query, "42");
}

TEST_F(EscrowCommandsTest, BadInputIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "input json is not an object"},
      {"{}", R"(key "escrow_action" not found)"},
      {R"({"escrow_action": 1})", "is of unexpected type"},
      {R"({"escrow_action": "EA-review"})", "unknown escrow action: EA-review"},
      {R"({"escrow_action": ""})", "unknown escrow action: "},
      {R"({"escrow_action": "email-discovery"})", "discovery_query key missing"},
      {R"({"escrow_action": "email-discovery", "discovery_query": []})", "Parse"},
      {R"({"escrow_action": "account-recovery", "uid": ""})", "must not be an empty string"},
      {R"({"escrow_action": "grant-delegation-access", "delegator_email": "bob@example.com"})",
       R"("delegatee_email" field is required)"},
  };
  for (const auto& [json, message] : cases) {
    const CommandAnswer answer = admin.InputText(json);
    EXPECT_THAT(answer.prompt.GetError().printf(), HasSubstr(message));
    EXPECT_FALSE(answer.consented) << json;
  }
}

TEST_F(EscrowCommandsTest, ABadConfirmationIsRefused) {
  const std::string empty_first_field("\x0a\x00", 2);
  const struct {
    WebPromptText prompt;
    const char* message;
    bool consented;
  } cases[] = {
      {{.request = "\xff"}, "client.EscrowCommandRequestWrapper", false},
      {MakePrompt(UNKNOWN), "unknown escrow action: UNKNOWN", false},
      {MakePrompt(EscrowCommandType{13}), "unknown escrow action: UNKNOWN", false},
      {MakePrompt(EA_INPUT_BACKUP_KEY), "unknown escrow action: EA_INPUT_BACKUP_KEY", false},
      {MakePrompt(EMAIL_DISCOVERY), "Run: empty escrow request: EMAIL_DISCOVERY", true},
      {MakePrompt(VOICEMAIL_DISCOVERY, empty_first_field), "no voicemail query found", true},
      {MakePrompt(EA_REVIEW, "\xff"), "client.EAReviewRequest", true},
      {MakePrompt(EA_REVIEW_FROM_BACKUP_KEY), "empty escrow request: EA_REVIEW_FROM", true},
      {MakePrompt(ACCOUNT_RECOVERY, empty_first_field), "escrowee_uid must not be empty", true},
      {MakePrompt(GRANT_DELEGATION_ACCESS, empty_first_field), "delegator_uid must not be", true},
      {MakePrompt(GRANT_DELEGATION_ACCESS, "\x0a\x01x"), "delegatee_email must not be", true},
  };
  // These two end a flow, and are not answered.
  admin.service().OnDisplayConsentPrompt("success", MakePrompt(SUCCESS).request, {});
  admin.service().OnDisplayConsentPrompt("no key", MakePrompt(EA_APPROVAL_NEEDED).request, {});
  for (const auto& [prompt, message, consented] : cases) {
    const CommandAnswer answer = admin.Confirm(prompt);
    EXPECT_THAT(answer.prompt.GetError().printf(), HasSubstr(message));
    EXPECT_EQ(answer.consented, consented) << message;
  }
  EXPECT_EQ(admin.app.answers.size(), 0u);
}

// A confirmation that fails, as when the key server cannot be reached to check Bob's consent again,
// lets go of the runtime that the recovery prompt kept.
TEST_F(EscrowCommandsTest, AFailedConfirmationKeepsNothingLoaded) {
  const CommandAnswer shown = AskToRecover(bob.uid);
  ASSERT_TRUE(IsLoaded(bob.uid));
  clock.Advance(LoadUserArg::kRecent + std::chrono::seconds(1));
  admin.app.web.Inject(WebLink::Fault::kFail, "sigchain", WebLink::kAlways);
  EXPECT_THAT(admin.Confirm(*shown).prompt, Not(Succeeds()));
  AwaitUnloaded(bob.uid);
  admin.app.web.ClearFaults();
  EXPECT_THAT(AskToRecover(bob.uid).prompt, Succeeds());
}

}  // namespace
}  // namespace orvane::test
