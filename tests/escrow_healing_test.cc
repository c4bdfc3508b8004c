// Repairing many escrowees' chains from a file.

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/proto_values.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "tests/escrow_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

ptrdiff_t CountEntries(const char* folder) {
  return std::distance(std::filesystem::directory_iterator(folder), {});
}

class EscrowHealingTest : public EscrowFixture {
 protected:
  // Runs `repair` on a file with these lines.
  template <typename Repair>
  auto Start(Repair repair, const std::string& lines) {
    const std::string path = folder.path() / std::to_string(++files);
    std::ofstream(path) << lines;
    return Job([=, this, ctx = internals().mainThreadCtx()->CloneToWorker()] {
      return (internals().*repair)(ctx, path);
    });
  }

  TempDir folder;
  int files = 0;
};

TEST_F(EscrowHealingTest, ABackupKeyGivesAnEscrowDeviceTheKeysThatItLacked) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  // A device that cannot read the old mail itself has consented.
  MailDevice phone = NewPhoneOf(bob);
  phone.Review();
  EXPECT_THAT(admin.Read(old_mail), Not(Succeeds()));

  // A recovery prompt keeps Bob's runtime, with the key that it had, through the heal.
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());
  // The key's approval would give the waiting phone the old mail too: a heal approves nothing but
  // the escrow device, and leaves the phone to the user's review.
  const eaHealResults waiting =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  EXPECT_THAT(waiting.successes, IsEmpty());
  ASSERT_THAT(waiting.failures, ElementsAre(Key(kBob)));
  EXPECT_THAT(waiting.failures.at(kBob).get_error_msg(), HasSubstr("awaits the user's review"));
  EXPECT_THAT(phone.mail.Read(old_mail), Not(Succeeds()));
  EXPECT_THAT(admin.Read(old_mail), Not(Succeeds()));
  // The phone, which consented, is retired without ever reading the old mail.
  EXPECT_THAT(phone.RevokeDevice({phone.device_id()}), Succeeds());
  // A key server that answers the approval as taken and keeps it back heals nobody.
  server.AnswerNext("device/approve", {});
  const eaHealResults withheld =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  ASSERT_THAT(withheld.failures, ElementsAre(Key(kBob)));
  EXPECT_THAT(withheld.failures.at(kBob).get_error_msg(), HasSubstr("does not show it"));

  MailDevice carol = NewUser("carol");
  const std::string carols_key = Require(carol.GenerateBackupKey()).backup_key;
  server.AddPlaintextGroup(kDesk);
  const eaHealResults results = Require(
      Start(&EscrowService::attemptEAHeal,
            StrCat(" Bob@example.com , ", bobs_key, "\r\n", "Bob@example.com,a second line\n",
                   kCarol, ",", carols_key, "\n", kDesk, ",", bobs_key, "\nno comma\na,b,c\n"))
          .Get());
  EXPECT_THAT(results.successes, ElementsAre(kBob));
  EXPECT_THAT(results.no_ops, ElementsAre(kCarol));
  EXPECT_THAT(results.failures, ElementsAre(Key(kDesk)));
  EXPECT_THAT(results.printf(),
              HasSubstr("success_rate: 0.333333 no-op_rate: 0.333333 failure_rate: 0.333333\n"
                        "successes: bob@example.com no-ops: carol@example.com failures: "
                        "desk@example.com <error code:1>: "));
  EXPECT_THAT(results.printf(), HasSubstr("expected: E2E_USER, found: "));
  EXPECT_FALSE(admin.app.HasLogged(bobs_key));
  EXPECT_THAT(admin.Read(old_mail), Succeeds());
}

// The key server keeps back the user's seed boxes while the heal runs, those that it sends to a
// read of the chain as the backup key among them. The key can hand on only what it opened, and the
// escrow device is approved once: whether the heal waits for the boxes or goes ahead, the
// administrator ends up reading the old mail.
TEST_F(EscrowHealingTest, AHealWhoseBackupKeyBoxesWereKeptBackStillGivesTheOldMail) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  MailDevice phone = NewPhoneOf(bob);
  phone.Review();
  ASSERT_THAT(phone.RevokeDevice({phone.device_id()}), Succeeds());
  const auto heal = [&] {
    return Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  };

  // Seed boxes only: the escrow device's own key still comes.
  server.TamperWithUser(bob.uid, [](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    google::protobuf::RepeatedPtrField<v1::UserKeyBox> sent;
    for (v1::UserKeyBox& box : boxes) {
      if (!box.has_ad()) *sent.Add() = std::move(box);
    }
    boxes.Swap(&sent);
  });
  const eaHealResults first = heal();
  server.ServeUserHonestly(bob.uid);
  if (first.successes.empty()) EXPECT_THAT(heal().successes, ElementsAre(kBob));
  EXPECT_THAT(admin.Read(old_mail), Succeeds())
      << "the escrow device was approved without the key's history"
      << (first.successes.empty() ? "" : ", and the heal said it was done");
}

// A device that adds itself is what the key server can make under a key of its own. Such a device
// adds an escrow device for the administrator, under a key that it made, and retires itself. The
// heal still gives the administrator the old mail, but must not seal the user's history to the
// escrow device that nobody the user approved made, whose key its maker holds.
TEST_F(EscrowHealingTest, AHealGivesNoHistoryToAnEscrowDeviceThatAStrangerMade) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const GenerateBackupKeyResult key = Require(bob.GenerateBackupKey());
  admin.SetUp();
  MailDevice stranger = NewPhoneOf(bob);
  stranger.Review();
  const std::string planted_key =
      server.ChainState(bob.uid).GetActiveEscrowDevice()->keys().encryption().kid();
  EXPECT_THAT(stranger.RevokeDevice({stranger.device_id()}), Succeeds());

  // A recovery prompt keeps Bob's runtime, with the key that it had, through the heal.
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());
  const eaHealResults results =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", key.backup_key, "\n")).Get());
  EXPECT_THAT(results.failures, IsEmpty());
  // Whichever escrow device the backup key approved, the history went to no key that the stranger
  // made.
  const user_sigchain::State after = server.ChainState(bob.uid);
  const auto healed = after.GetActiveEscrowDevice();
  ASSERT_TRUE(healed.has_value());
  EXPECT_TRUE(after.has_reviewed(ToProto(OVDeviceID(key.device.device_id)), healed->device_id()));
  EXPECT_NE(healed->keys().encryption().kid(), planted_key)
      << "the backup key gave the whole history to the key that the stranger made";
  EXPECT_THAT(admin.Read(old_mail), Succeeds());
}

// The key server records the backup key's approval and answers with an error. The chain shows the
// heal, which is a success: it is neither posted again nor reported as having changed nothing.
TEST_F(EscrowHealingTest, AHealWhoseAnswerIsLostCountsOnceTheChainShowsIt) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  MailDevice phone = NewPhoneOf(bob);
  phone.Review();
  EXPECT_THAT(phone.RevokeDevice({phone.device_id()}), Succeeds());
  const uint64_t before = server.Seqno(bob.uid);

  // A recovery prompt keeps Bob's runtime, with the key that it had, through the heal.
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());
  server.ReplaceNextAnswer("device/approve", {.status = 500, .body = "lost"});
  const eaHealResults results =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  EXPECT_THAT(results.failures, IsEmpty());
  EXPECT_THAT(results.no_ops, IsEmpty());
  EXPECT_THAT(results.successes, ElementsAre(kBob));
  // The phone that gave the escrow device its key is revoked: the heal first gives it a key of the
  // administrator's, then approves it, once.
  EXPECT_EQ(server.Seqno(bob.uid), before + 2);
  EXPECT_THAT(admin.Read(old_mail), Succeeds());
}

// A phone that the user approved before the backup key had seen it waits for nobody's review: the
// key's approval gives it nothing that it lacks, and the heal goes ahead.
TEST_F(EscrowHealingTest, ADeviceThatTheUserApprovedDoesNotStopTheHeal) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  MailDevice phone = NewPhoneOf(bob);
  bob.Review();
  Require(phone.GetIdentityAndDevices());
  ASSERT_THAT(phone.mail.Read(old_mail), Succeeds());
  admin.SetUp();
  // A device that cannot read the old mail itself consents, and is then retired.
  MailDevice tablet = NewPhoneOf(bob);
  tablet.Review();
  EXPECT_THAT(tablet.RevokeDevice({tablet.device_id()}), Succeeds());
  // A recovery prompt keeps Bob's runtime, with the key that it had, through the heal.
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());
  EXPECT_THAT(admin.Read(old_mail), Not(Succeeds()));

  const eaHealResults results =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  EXPECT_THAT(results.failures, IsEmpty());
  EXPECT_THAT(results.successes, ElementsAre(kBob));
  EXPECT_THAT(admin.Read(old_mail), Succeeds());
}

// The escrow device's key came from a device since retired, so the heal gives it a key of the
// administrator's before the history. A recovery prompt keeps Bob's runtime up to the heal: what
// the heal gave opens at once, without waiting for that runtime to end.
TEST_F(EscrowHealingTest, WhatAHealGaveOpensWhileBobsRuntimeIsKept) {
  MailDevice bob = NewUser("bob");
  const Mail old_mail = Send(alice, kBob);
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  MailDevice tablet = NewPhoneOf(bob);
  tablet.Review();
  EXPECT_THAT(tablet.RevokeDevice({tablet.device_id()}), Succeeds());
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());
  EXPECT_THAT(admin.Read(old_mail), Not(Succeeds()));
  ASSERT_TRUE(IsLoaded(bob.uid));

  const eaHealResults results =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
  ASSERT_THAT(results.successes, ElementsAre(kBob));
  EXPECT_THAT(admin.Read(old_mail), Succeeds());
}

// The key server takes the escrow device's rotation to a key of the administrator's and keeps it
// back, so the heal cannot go on. The next heal posts no other rotation: each would hand the server
// another escrow device key and another generation of Bob's key.
TEST_F(EscrowHealingTest, AnEscrowDeviceRotationThatTheServerKeepsBackIsNotPostedByTheNextHeal) {
  MailDevice bob = NewUser("bob");
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  MailDevice tablet = NewPhoneOf(bob);
  tablet.Review();
  EXPECT_THAT(tablet.RevokeDevice({tablet.device_id()}), Succeeds());
  const CommandAnswer kept = AskToRecover(bob.uid);
  ASSERT_THAT(kept.prompt, Succeeds());

  server.AnswerNext("device/rotate", {}, ApiServer::kForever);
  for (int heal = 0; heal < 2; ++heal) {
    const eaHealResults results =
        Require(Start(&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")).Get());
    EXPECT_THAT(results.successes, IsEmpty());
  }
  EXPECT_EQ(server.CallCount("device/rotate"), 1U)
      << "each rotation hands the server another escrow device key";
}

TEST_F(EscrowHealingTest, ARescueApprovesWaitingDevicesAndRunsAlone) {
  admin.SetUp();
  MailDevice bob = NewUser("bob"), carol = NewUser("carol");
  const Mail old_mail = Send(alice, kBob);
  MailDevice phone = NewPhoneOf(bob);

  admin.app.web.Inject(WebLink::Fault::kHoldRequest);
  auto rescue = Start(&EscrowService::attemptBulkRescueUsers, "bob@example.com\n\n carol \nalice");
  PumpUntil([&] { return admin.app.web.held() == 1; });
  EXPECT_THAT(Start(&EscrowService::attemptEAHeal, "").Get(),
              FailsWith(1, "heal already running, aborting"));
  admin.app.web.Release();

  const eaHealResults results = Require(rescue.Get());
  EXPECT_THAT(results.successes, ElementsAre(kBob));
  EXPECT_THAT(results.no_ops, ElementsAre("carol"));
  EXPECT_EQ(results.failures.at("alice").get_error_code(), ErrorCode::kEscrowAccessDenied);
  Require(phone.GetIdentityAndDevices());
  EXPECT_THAT(phone.mail.Read(old_mail), Succeeds());

  EXPECT_EQ(Require(Start(&EscrowService::attemptEAHeal, "no comma").Get()).printf(),
            "success_rate: 0 no-op_rate: 0 failure_rate: 0\nsuccesses:  no-ops:  failures: ");
  EXPECT_THAT(internals().attemptEAHeal(internals().mainThreadCtx(), folder.path() / "missing"),
              FailsWith(ErrorCode::kGeneric));
}

// Lines that name one user in another letter case make one job, and the user one outcome.
TEST_F(EscrowHealingTest, OneUserWrittenTwiceInAnotherCaseIsRepairedOnce) {
  admin.SetUp();
  MailDevice bob = NewUser("bob");
  const std::string key = Require(bob.GenerateBackupKey()).backup_key;
  const eaHealResults healed = Require(
      Start(&EscrowService::attemptEAHeal, StrCat("BOB@example.com,", key, "\n", kBob, ",", key))
          .Get());
  EXPECT_THAT(healed.no_ops, ElementsAre(kBob));
  EXPECT_THAT(healed.successes, IsEmpty());
  EXPECT_THAT(healed.failures, IsEmpty());

  MailDevice tablet = NewPhoneOf(bob);
  const eaHealResults rescued = Require(
      Start(&EscrowService::attemptBulkRescueUsers, StrCat("Bob@Example.com\n", kBob)).Get());
  EXPECT_THAT(rescued.successes, ElementsAre("Bob@Example.com"));
  EXPECT_THAT(rescued.no_ops, IsEmpty());
  EXPECT_THAT(rescued.failures, IsEmpty());
}

// A rescue line may name Bob by his address or by his id: two lines for him make one job, whatever
// their order, and the first counts.
TEST_F(EscrowHealingTest, OneUserNamedByAddressAndByIdIsRescuedOnce) {
  admin.SetUp();
  MailDevice bob = NewUser("bob");
  for (const auto& [first, second] : {std::pair{kBob, "bob"}, std::pair{"bob", kBob}}) {
    SCOPED_TRACE(first);
    MailDevice phone = NewPhoneOf(bob);
    const uint64_t seqno = server.Seqno(bob.uid);
    const eaHealResults rescued =
        Require(Start(&EscrowService::attemptBulkRescueUsers, StrCat(first, "\n", second)).Get());
    EXPECT_THAT(rescued.successes, ElementsAre(first));
    EXPECT_THAT(rescued.no_ops, IsEmpty());
    EXPECT_THAT(rescued.failures, IsEmpty());
    EXPECT_EQ(server.Seqno(bob.uid), seqno + 1);
  }

  // Lines are told apart by the user whose chain holds the address: the server's false answer
  // for Carol's address takes the place of no line that names Bob.
  NewUser("carol");
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (results.contains(kCarol)) results[kCarol].mutable_response()->mutable_uid()->set_uid("bob");
  });
  MailDevice phone = NewPhoneOf(bob);
  const eaHealResults rescued =
      Require(Start(&EscrowService::attemptBulkRescueUsers, StrCat(kCarol, "\nbob")).Get());
  EXPECT_THAT(rescued.successes, ElementsAre("bob"));
  EXPECT_THAT(rescued.failures, ElementsAre(Key(kCarol)));
}

// The server answers Carol's address with Bob, who has consented too and has a device waiting.
TEST_F(EscrowHealingTest, ARescueActsOnlyOnTheUserWhoseChainHoldsTheAddress) {
  admin.SetUp();
  MailDevice bob = NewUser("bob"), carol = NewUser("carol");
  MailDevice phone = NewPhoneOf(bob);
  const uint64_t seqno = server.Seqno(bob.uid);
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (results.contains(kCarol)) results[kCarol].mutable_response()->mutable_uid()->set_uid("bob");
  });

  const eaHealResults results =
      Require(Start(&EscrowService::attemptBulkRescueUsers, kCarol).Get());
  EXPECT_THAT(results.successes, IsEmpty());
  EXPECT_THAT(results.failures, ElementsAre(Key(kCarol)));
  EXPECT_EQ(server.Seqno(bob.uid), seqno);
}

// A heal file given to the rescue, or written the wrong way round: the lines that hold a backup key
// fail without their text being logged or asked of the key server.
TEST_F(EscrowHealingTest, ABackupKeyInTheWrongFileStaysOutOfTheLogAndOffTheServer) {
  admin.SetUp();
  MailDevice bob = NewUser("bob");
  const std::string key = Require(bob.GenerateBackupKey()).backup_key;
  std::string spaceless = key;
  std::erase(spaceless, ' ');
  std::mutex mutex;
  std::vector<std::string> asked;
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [&](auto& r) {
    const std::lock_guard lock(mutex);
    for (const auto& [address, result] : r.results()) asked.push_back(address);
  });

  const eaHealResults rescued = Require(Start(&EscrowService::attemptBulkRescueUsers,
                                              StrCat(kBob, ", ", key, "\n", key, "\n", spaceless,
                                                     "\nold key ", key, "\n", kBob, "\n"))
                                            .Get());
  EXPECT_THAT(rescued.failures, ElementsAre(Key(key), Key(spaceless), Key(StrCat(kBob, ", ", key)),
                                            Key(StrCat("old key ", key))));
  EXPECT_THAT(rescued.failures.at(StrCat(kBob, ", ", key)).get_error_msg(),
              HasSubstr("raw_email: entry 1: operator(): holds a backup key, and so not used"));
  EXPECT_THAT(rescued.failures.at(spaceless).get_error_msg(),
              HasSubstr("raw_email: entry 3: operator(): holds a backup key, and so not used"));
  const eaHealResults healed =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(key, ", ", kBob, "\n")).Get());
  EXPECT_THAT(healed.failures, ElementsAre(Key(ascii::to_lower(key))));
  EXPECT_THAT(healed.failures.begin()->second.get_error_msg(),
              HasSubstr("raw_email: entry 1: operator(): not an e-mail address"));

  EXPECT_TRUE(admin.app.HasLogged("raw_email: entry 1"));
  for (const std::string& text :
       {key, spaceless, ascii::to_lower(key), ascii::to_lower(spaceless)}) {
    EXPECT_FALSE(admin.app.HasLogged(text)) << text;
  }
  const std::lock_guard lock(mutex);
  EXPECT_THAT(asked, ElementsAre(kBob));
}

// An address need not be ASCII. A backup key is, whatever separates its groups.
TEST_F(EscrowHealingTest, AnAddressOutsideAsciiIsHealedAndRescued) {
  admin.SetUp();
  const std::string address = "j\xc3\xbcrgen@example.com";
  server.AddUser({.uid = UserID("jurgen"), .email = address, .account_id = "acme"});
  MailDevice jurgen(server, UserID("jurgen"), {.name = "laptop", .clock = &clock});
  const std::string key = Require(jurgen.GenerateBackupKey()).backup_key;

  const eaHealResults healed =
      Require(Start(&EscrowService::attemptEAHeal, StrCat(address, ", ", key, "\n")).Get());
  EXPECT_THAT(healed.failures, IsEmpty());
  EXPECT_THAT(healed.no_ops, ElementsAre(address));

  std::string spaced_apart = key;
  for (size_t at = spaced_apart.find(' '); at != std::string::npos;
       at = spaced_apart.find(' ', at)) {
    spaced_apart.replace(at, 1, "\xc2\xa0");
  }
  std::string tabbed = key;
  std::ranges::replace(tabbed, ' ', '\t');
  const std::string glued = StrCat(address, "\xc2\xa0", spaced_apart);
  const eaHealResults rescued = Require(
      Start(&EscrowService::attemptBulkRescueUsers, StrCat(address, "\n", glued, "\n", tabbed))
          .Get());
  EXPECT_THAT(rescued.no_ops, ElementsAre(address));
  EXPECT_THAT(rescued.failures, ElementsAre(Key(tabbed), Key(glued)));
  for (const std::string& text : {spaced_apart, tabbed}) {
    EXPECT_FALSE(admin.app.HasLogged(text)) << text;
  }
}

// Uninit while a heal or a rescue waits on the key server: the run is cancelled and answers, and
// the request that the server answers afterwards wakes nothing.
TEST_F(EscrowHealingTest, UninitCancelsARunningHealOrRescue) {
  MailDevice bob = NewUser("bob");
  const std::string bobs_key = Require(bob.GenerateBackupKey()).backup_key;
  admin.SetUp();
  MailDevice phone = NewPhoneOf(bob);
  const uint64_t seqno = server.Seqno(bob.uid);

  const std::vector<std::pair<decltype(&EscrowService::attemptEAHeal), std::string>> runs = {
      {&EscrowService::attemptBulkRescueUsers, StrCat(kBob, "\n")},
      {&EscrowService::attemptEAHeal, StrCat(kBob, ",", bobs_key, "\n")},
  };
  for (const auto& [repair, lines] : runs) {
    SCOPED_TRACE(lines);
    admin.app.web.Inject(WebLink::Fault::kHoldRequest);
    auto run = Start(repair, lines);
    PumpUntil([&] { return admin.app.web.held() == 1; });
    admin.service().Uninit();
    admin.app.web.Release();
    EXPECT_THAT(run.Get(), FailsWith(ErrorCode::kCanceled));
    EXPECT_THAT(Start(repair, lines).Get(), FailsWith(ErrorCode::kUninitialized));
    admin.Start();
  }
  EXPECT_EQ(server.Seqno(bob.uid), seqno);
}

TEST_F(EscrowHealingTest, ThreadsAndOpenFilesDoNotGrowWithTheNumberOfEscrowees) {
  constexpr ptrdiff_t kEscrowees = 200;
  admin.SetUp();
  std::string lines;
  for (int i = 0; i < kEscrowees; ++i) {
    const UserID uid(StrCat("user", i));
    server.AddUser({.uid = uid, .email = uid.str() + "@example.com", .account_id = "acme"});
    ServiceClient(server, uid, {.pq = false, .clock = &clock}).Enroll();
    lines += uid.str() + "\n";
  }

  ptrdiff_t most_threads = 0, most_files = 0;
  auto rescue = Start(&EscrowService::attemptBulkRescueUsers, lines);
  PumpUntil(
      [&] {
        most_threads = std::max(most_threads, CountEntries("/proc/self/task"));
        most_files = std::max(most_files, CountEntries("/proc/self/fd"));
        return rescue.IsDone();
      },
      "the rescue", 10 * kWaitLimit);
  const eaHealResults results = Require(rescue.Get());
  EXPECT_THAT(results.failures, IsEmpty());
  EXPECT_EQ(std::ssize(results.no_ops), kEscrowees);
  EXPECT_LT(most_threads, kEscrowees);
  EXPECT_LT(most_files, kEscrowees);
}

}  // namespace
}  // namespace orvane::test
