// Signing in on the service, and what becomes of the device key from one run to the next.

#include <fstream>
#include <iterator>

#include "host/user_database.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "service/service.h"
#include "tests/alice_fixture.h"

namespace orvane::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Signs a client called laptop in to a test server, then restarts it, revokes its device or token,
// or damages what it stores, and checks which device key the next sign-in comes up with. The
// machine's secret stores and data folder outlive Quit and Start, so a returning device id means
// the stored key was found again, and a changed one means a new device. Tests steer a sign-in by
// editing the uid, token and options kept on laptop, which the next attempt picks up. After a
// logout, or to change user once signed in, Uninit and Init must come first.
class SignInTest : public AliceFixture {
 protected:
  void ExpectRefusal(const std::string& text) {
    const SignInResult result = laptop.SignIn();
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.message, HasSubstr(text));
  }

  // Changes just what the next sign-in will present; a service already signed in keeps its user.
  // The token is issued for the new uid, so a refusal cannot be put down to a token of the wrong
  // user.
  void BecomeBob() {
    laptop.uid = AddUser("bob");
    laptop.token = server.IssueToken(laptop.uid);
  }
};

// All that the machine keeps, and all that the host has been given to log.
std::string EverythingKeptBy(const ServiceClient& client) {
  // The pieces are joined without separators. A match across a join could raise a false alarm but
  // cannot hide a secret that is there.
  std::string kept;
  for (const auto& [name, value] : client.machine.secrets.entries()) kept += ToString(value);
  for (const auto& [name, value] : client.machine.dedicated_secrets.entries()) {
    kept += ToString(value);
  }
  // The iterator does not descend into subfolders, so a file kept in one would drop out of the
  // search.
  for (const auto& entry : std::filesystem::directory_iterator(client.machine.data_dir.path())) {
    std::ifstream file(entry.path(), std::ios::binary);
    kept.append(std::istreambuf_iterator<char>(file), {});
  }
  for (const LogLine& line : client.app().log.All()) kept += line.text;
  return kept;
}

TEST_F(SignInTest, ARestartFindsTheSameKeyWhichIsKeptNowhereInTheClear) {
  EXPECT_TRUE(laptop.device_id().empty());
  laptop.Enroll();
  const OVDeviceID id = laptop.device_id();
  const std::string public_key = SigningKeyOf(laptop);

  laptop.Restart();
  EXPECT_EQ(laptop.device_id(), id);
  EXPECT_EQ(SigningKeyOf(laptop), public_key);
  EXPECT_TRUE(laptop.service().InitUserPersistentAuthComplete(alice));
  EXPECT_FALSE(laptop.service().InitUserPersistentAuthComplete(UserID("bob")));

  const std::string kept = EverythingKeptBy(laptop);
  const auto& service = static_cast<const Service&>(laptop.service());
  const std::string secrets = ToString(service.GetDeviceKeyProvider().GetDeviceKey()->Serialize()) +
                              server.KeyWrappingKey(alice, id.ToHexString()).value() + laptop.token;
  constexpr size_t kPiece = 12;
  // Slides a 12-byte window over the joined secrets, so a fragment of one is found as well as a
  // whole one: 100 bytes would give offsets 0 to 88. Adding to the offset, rather than subtracting
  // from the size, keeps the unsigned arithmetic from wrapping when the text is shorter than a
  // window.
  for (size_t at = 0; at + kPiece <= secrets.size(); ++at) {
    ASSERT_EQ(kept.find(secrets.substr(at, kPiece)), std::string::npos) << "at " << at;
  }
}

TEST_F(SignInTest, WithoutItsWrappingKeyTheMachineBecomesANewDeviceAndReportsIt) {
  laptop.Enroll();
  const OVDeviceID old_id = laptop.device_id();
  // The stored record stays on the machine, but the server can no longer supply the key that
  // unwraps it.
  server.ForgetKeyWrappingKeys(alice);

  laptop.Restart();
  EXPECT_NE(laptop.device_id(), old_id);
  EXPECT_FALSE(Require(laptop.DeviceIsProvisioned()));
  Require(laptop.EnsureDeviceIsProvisioned());

  PumpUntil([&] { return server.CallCount("event") > 0; });
  const auto events = server.Requests<v1::PostEventRequest>("event");
  const v1::DeviceKeyPosterEvent& event = events.front().device_key_poster_event();
  EXPECT_EQ(event.device_id().device_id(), laptop.device_id().ToHexString());
  // The lost device was enrolled under the same name, so its successor carries version 2.
  EXPECT_EQ(event.device_name_version(), 2u);
  EXPECT_TRUE(event.diagnostics().kwk_unavailable());
  EXPECT_TRUE(event.diagnostics().sentinel_file());
}

TEST_F(SignInTest, ADatabaseThatNoKeyOpensIsReportedInTermsTheKeyServerKnows) {
  laptop.Enroll();
  const auto database = getDBFilepath(laptop.machine.data_dir.path(), alice, laptop.device_id(),
                                      /*is_dev=*/false);
  laptop.Quit();
  // Opening an output stream creates a missing file, so with a wrong path the test would spoil
  // nothing and then wait for a report that never comes.
  ASSERT_TRUE(std::filesystem::exists(database));
  std::ofstream(database, std::ios::binary | std::ios::trunc) << std::string(4096, 'x');
  laptop.Start();
  // The unreadable database does not stop the sign-in; the loss shows up just in the event posted
  // to the server.
  ASSERT_TRUE(laptop.SignIn().ok);

  // Searches all the events on every call, since others may be posted first. While there is no
  // match it returns a default message, whose has_exception() is false, and so the wait below goes
  // on.
  const auto lost = [&] {
    for (const auto& event : server.Requests<v1::PostEventRequest>("event")) {
      if (event.has_unexpected_error_event()) return event.unexpected_error_event();
    }
    return v1::UnexpectedErrorEvent();
  };
  PumpUntil([&] { return lost().has_exception(); });
  // The server's schema has no kind for it: the event names none, and its error tells.
  EXPECT_EQ(lost().typ(), v1::UE_UNUSED);
  EXPECT_EQ(lost().exception().typ(), v1::EX_INTERNAL);
  EXPECT_EQ(lost().exception().ext_code(), static_cast<int>(InternalErrorExtendedCode::kDatabase));
  EXPECT_EQ(lost().poster_uid().uid(), alice.str());
}

TEST_F(SignInTest, WhileTheServerIsDownItFailsAndLeavesTheKeyAlone) {
  ASSERT_TRUE(laptop.SignIn().ok);
  const OVDeviceID id = laptop.device_id();
  laptop.Quit();
  // Takes a copy, so the comparison after the failed sign-in sees any rewrite or deletion of the
  // record.
  const auto record = laptop.machine.secrets.entries();

  laptop.Start();
  laptop.app().web.Inject(WebLink::Fault::kFail, "", WebLink::kAlways);
  ExpectRefusal("during OnInitUserPersistentAuth");
  EXPECT_EQ(laptop.machine.secrets.entries(), record);
  EXPECT_THAT(laptop.RotatePUK(), FailsWith(ErrorCode::kUninitialized));

  laptop.app().web.ClearFaults();
  EXPECT_TRUE(laptop.SignIn().ok);
  EXPECT_EQ(laptop.device_id(), id);
}

TEST_F(SignInTest, UnfitOptionsAreRefusedBeforeAnythingIsSent) {
  laptop.options.reason = InitUserPersistentAuthOptions::Reason::EXISTING_DEVICE_KEY;
  ExpectRefusal("cannot initialize with reason: EXISTING_DEVICE_KEY");
  // The unfit reason is still set here, yet the message is about the name: the name is checked
  // before the reason.
  laptop.options.device_name.clear();
  ExpectRefusal("cannot initialize service without device_name option set");
  EXPECT_EQ(server.CallCount(), 0u);
}

TEST_F(SignInTest, TheTokenIsRenewedByARepeatedSignInAndByUpdateAccessToken) {
  laptop.Enroll();
  // The exchange puts a fresh token in laptop.token and hands the old one to RevokeToken. The
  // service goes on using the old one until the next sign-in, hence the error below.
  server.RevokeToken(std::exchange(laptop.token, server.IssueToken(alice)));
  EXPECT_TRUE(laptop.GetIdentityAndDevices().IsError());
  EXPECT_TRUE(laptop.SignIn().ok);
  EXPECT_THAT(laptop.GetIdentityAndDevices(), Succeeds());
  // The one call comes from Enroll; the repeated sign-in renewed the token without asking for the
  // key again.
  EXPECT_EQ(server.CallCount("deviceKey"), 1u);

  server.RevokeToken(laptop.token);
  // Here laptop.token stays revoked and the new token goes straight to the service, so success can
  // come from this call alone.
  laptop.service().UpdateAccessToken(server.IssueToken(alice));
  EXPECT_THAT(laptop.GetIdentityAndDevices(), Succeeds());
}

// A sign-in again as a guest would rename the record that the logout deletes: after a revocation,
// the next start would come back as the revoked device.
TEST_F(SignInTest, ASignInAgainWithOtherOptionsIsRefusedAndChangesNothing) {
  laptop.Enroll();
  const OVDeviceID revoked = laptop.device_id();
  laptop.options.is_anonymous = true;
  ExpectRefusal("other options");
  laptop.options.is_anonymous = false;
  laptop.options.reason = InitUserPersistentAuthOptions::Reason::WMAIL;
  EXPECT_TRUE(laptop.SignIn().ok) << "the reason only says who asked";

  server.RevokeDevices(alice, {revoked});
  // The client learns of the revocation in this check, which logs it out and deletes the record.
  EXPECT_THAT(laptop.EnsureDeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "device is not properly provisioned"));
  EXPECT_THAT(laptop.machine.secrets.entries(), IsEmpty());
  laptop.service().Uninit();
  laptop.Init();
  laptop.Enroll();
  EXPECT_NE(laptop.device_id(), revoked);
}

// The host names a folder that is not there yet: the sign-in fails, and says why, instead of going
// on with a database in memory that forgets the chain tails.
TEST_F(SignInTest, ADataFolderThatCannotBeUsedFailsTheSignIn) {
  laptop.Enroll();
  const OVDeviceID id = laptop.device_id();
  laptop.Quit();
  const std::filesystem::path folder = laptop.machine.data_dir.path();
  const std::filesystem::path moved = folder.string() + ".moved";
  std::filesystem::rename(folder, moved);

  laptop.Start();
  ExpectRefusal("cannot be opened in the data folder");
  EXPECT_FALSE(laptop.service().InitUserPersistentAuthComplete(alice));
  // The folder returns with its contents, and a second attempt on the same service is enough: a
  // failed sign-in needs no new Init.
  std::filesystem::rename(moved, folder);
  EXPECT_TRUE(laptop.SignIn().ok);
  EXPECT_EQ(laptop.device_id(), id);
  EXPECT_THAT(laptop.RotatePUK(), Succeeds());
}

TEST_F(SignInTest, AnotherUserNeedsANewInit) {
  laptop.Enroll();
  const OVDeviceID alices = laptop.device_id();
  BecomeBob();
  ExpectRefusal("another user");
  EXPECT_TRUE(laptop.service().InitUserPersistentAuthComplete(alice));
  EXPECT_THAT(laptop.RotatePUK(), Succeeds());

  laptop.service().Uninit();
  laptop.Init();
  EXPECT_TRUE(laptop.SignIn().ok);
  EXPECT_NE(laptop.device_id(), alices);
}

TEST_F(SignInTest, AnotherUserIsRefusedDuringASignInButNotAfterOneThatFailed) {
  // Revoked up front, so that the held request is turned down once it is released and Alice's
  // sign-in fails.
  server.RevokeToken(laptop.token);
  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "deviceKey");
  laptop.service().InitUserPersistentAuth(alice, "laptop", laptop.token, server.Address(),
                                          laptop.options);
  // Bob must not try before the request is held, or Alice's sign-in might not yet be at the point
  // under test.
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  BecomeBob();
  ExpectRefusal("another user");

  laptop.app().web.Release();
  EXPECT_FALSE(laptop.app().sign_ins.Next().ok);
  // Bob gets in without Uninit, because the failed attempt no longer ties the service to Alice.
  EXPECT_TRUE(laptop.SignIn().ok);
}

TEST_F(SignInTest, AfterALogoutItTakesANewInitAndGivesANewDevice) {
  laptop.Enroll();
  const OVDeviceID revoked = laptop.device_id();
  server.RevokeDevices(alice, {revoked});
  EXPECT_THAT(laptop.EnsureDeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "device is not properly provisioned"));
  EXPECT_EQ(laptop.app().logouts.size(), 1u);
  ExpectRefusal("after a logout");

  laptop.service().Uninit();
  laptop.Init();
  laptop.Enroll();
  EXPECT_NE(laptop.device_id(), revoked);
}

TEST_F(SignInTest, AKeyThatCannotBeDeletedFailsTheStartUpCheckButNotALaterLogout) {
  laptop.Enroll();
  server.RevokeDevices(alice, {laptop.device_id()});
  laptop.machine.secrets.ignore_deletes = true;

  // With the revoked key still in the store, this call reports the failed delete and sends no
  // logout notice. The later DeviceIsProvisioned meets the same failing store but does log out.
  EXPECT_THAT(laptop.EnsureDeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "SecretStoreDeleteTask failed"));
  EXPECT_THAT(laptop.app().logouts.All(), IsEmpty());

  EXPECT_THAT(laptop.DeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "device is not properly provisioned"));
  EXPECT_EQ(laptop.app().logouts.Next(), alice);
}

// A delete that fails by throwing, as does a wait for a main thread that does not come in time,
// leaves a key that could not be deleted too: the host still hears of the logout.
TEST_F(SignInTest, ALogoutWhoseDeleteThrowsStillTellsTheHost) {
  laptop.Enroll();
  server.RevokeDevices(alice, {laptop.device_id()});
  laptop.machine.secrets.deletes_throw = true;

  EXPECT_THAT(laptop.EnsureDeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "SecretStoreDeleteTask failed"));
  EXPECT_THAT(laptop.app().logouts.All(), IsEmpty());

  // The notice comes before the answer.
  EXPECT_THAT(laptop.DeviceIsProvisioned(),
              FailsWith(ErrorCode::kGeneric, "device is not properly provisioned"));
  EXPECT_THAT(laptop.app().logouts.All(), Contains(alice));
  ExpectRefusal("after a logout");
}

TEST_F(SignInTest, SavingTheInboxDuringALogoutDoesNotBringTheKeyBack) {
  auto& service = static_cast<Service&>(laptop.service());
  laptop.options.enable_pqc = false;
  // The outcome depends on how the two threads interleave, so one round could pass by luck.
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(laptop.SignIn().ok);
    const ContextPtr ctx = service.GetDeviceKeyProvider().WorkerCtx(service.getSrcAppType());
    Job saving([&] {
      client::SecretStoreSigchainInboxState counters;
      // Saves without pause until the logout takes the key away, which is also what ends the job.
      // A save that wrote its record back after the delete would leave an entry in the store.
      while (service.GetDeviceKeyProvider().HasDeviceKey()) {
        counters.set_max_seqno_seen(counters.max_seqno_seen() + 1);
        service.GetDeviceKeyPoster()->StoreSecretStoreSigchainInboxState(ctx, counters);
      }
    });
    OnWorker([&] { service.GCtx()->OnLogoutAndDeprovision(ctx); });
    // Waits for the last save to finish; checking sooner could miss a late write.
    saving.Get();
    ASSERT_THAT(laptop.machine.secrets.entries(), IsEmpty());
    laptop.service().Uninit();
    laptop.Init();
  }
}

TEST_F(SignInTest, UserHasDeviceKeyFindsTheKeyInEitherStore) {
  Machine& machine = laptop.machine;
  const auto has_key = [&](ISecretStore* main, IDedicatedSecretStore* dedicated) {
    // Require makes a failed lookup fail the test, so false here means that no key was found.
    return Require(UserHasDeviceKey(alice, main, dedicated, server.Address()));
  };
  EXPECT_FALSE(has_key(&machine.secrets, &machine.dedicated_secrets));
  ASSERT_TRUE(laptop.SignIn().ok);
  // A null store is skipped, and each store alone is enough, as the sign-in left a key in both.
  // With neither given the answer is a plain false, not an error.
  EXPECT_TRUE(has_key(&machine.secrets, nullptr));
  EXPECT_TRUE(has_key(nullptr, &machine.dedicated_secrets));
  EXPECT_FALSE(has_key(nullptr, nullptr));
}

}  // namespace
}  // namespace orvane::test
