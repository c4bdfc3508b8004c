// Whom a user trusts with past mail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string_view>

#include "core/proto_values.h"
#include "proto/client/secret_store.pb.h"
#include "sigchain/user_state.h"
#include "storage/contact_storage.h"
#include "storage/sigchain_storage.h"
#include "testing/device/correspondents.h"
#include "testing/runtime/errors.h"
#include "user/owed_puk_rotation.h"

namespace orvane::test {
namespace {

class DelegateGrantTest : public ::testing::Test, public Correspondents {
 protected:
  std::string CarolsFingerprint() { return Find("carol").at(0).get_fingerprint(); }

  Status Grant(const std::string& fingerprint) {
    return laptop.actor().GrantDelegateHistoricalAccess(laptop.Ctx(), "carol@example.com",
                                                        fingerprint, std::nullopt);
  }

  const UserID carol = Enroll("carol");
  UserChain carol_chain =
      server.Provision(carol, ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true));
};

TEST_F(DelegateGrantTest, SeedsAreBoxedOnlyForTheChainThatWasVerified) {
  // By holding the key to box for back, the server gets to answer again after the verification.
  server.TamperWithUser(carol, [](auto& result) {
    auto& parts = *result.mutable_response()->mutable_puk_pq_parts();
    for (v1::PerUserKeyPQPart& part : parts) part.clear_pq_encryption();
  });
  const std::string verified = CarolsFingerprint();
  carol_chain.Add(ChainDevice("Intruder", DeviceType::DESKTOP, /*pq=*/true));
  server.BeforeCall("sigchainBatch", [&](const ApiCall& call) {
    const auto request = call.Arg<v1::GetSigchainBatchRequest>();
    for (const auto& [uid, arg] : request.requests()) {
      if (std::ranges::count(arg.pq_key_types(), v1::PUK_PQ_ENCRYPTION) == 0) continue;
      server.ServeUserHonestly(carol);
      server.Import(carol_chain);
    }
  });

  const auto changed = FailsWith(ErrorCode::kFingerprintMismatch, "since it was verified");
  EXPECT_THAT(Grant(verified), changed);
  EXPECT_THAT(Grant(verified), FailsWith(ErrorCode::kFingerprintMismatch, "mismatch with current"));
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);

  EXPECT_THAT(Grant(CarolsFingerprint()), Succeeds());
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 1u);
}

// The server revokes one of Carol's two devices, and then the other: her latest key is held by a
// revoked device, which would open all the past mail.
TEST_F(DelegateGrantTest, NoPastMailGoesToAKeyThatARevokedDeviceMayHold) {
  const ChainDevice tablet = ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true);
  carol_chain = server.Provision(carol, tablet);
  const ChainDevice phone("Phone", DeviceType::PHONE, /*pq=*/true);
  carol_chain.Add(phone);
  carol_chain.Approve(tablet);
  server.Import(carol_chain);
  const auto refused = FailsWith(ErrorCode::kGeneric, "grant again once the delegate's chain");
  for (const OVDeviceID& revoked : {phone.id, tablet.id}) {
    server.RevokeDevices(carol, {revoked});
    EXPECT_THAT(Grant(CarolsFingerprint()), refused);
  }
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);
  EXPECT_EQ(server.CallCount("puk/rotate"), 0u);
}

// In lockdown the server revokes one of Carol's two devices and then adds a device of its own, a
// link that needs no new key and so ends the rotation that the revocation left pending. Her latest
// key is still one that the revoked device holds, until her tablet brings a new one.
class DelegateAfterRevocationTest : public DelegateGrantTest {
 protected:
  DelegateAfterRevocationTest() {
    carol_chain = server.Provision(carol, tablet);
    carol_chain.Add(phone);
    carol_chain.Approve(tablet);
    carol_chain.SetLockdown(tablet, true);
    carol_chain.Append(ServerRevokeLink(carol_chain.state(), {phone.id}, /*time=*/1));
    carol_chain.Add(intruder);
    server.Import(carol_chain);
  }

  const ChainDevice tablet{"Tablet", DeviceType::TABLET, /*pq=*/true};
  const ChainDevice phone{"Phone", DeviceType::PHONE, /*pq=*/true};
  const ChainDevice intruder{"Intruder", DeviceType::DESKTOP, /*pq=*/true};
  const testing::Matcher<Status> refused =
      FailsWith(ErrorCode::kGeneric, "grant again once the delegate's chain");
};

TEST_F(DelegateAfterRevocationTest, ALaterLinkThatNeedsNoKeyDoesNotClearTheRevokedDevicesKey) {
  ASSERT_FALSE(carol_chain.state().Record().needs_puk_rotation());
  EXPECT_THAT(Grant(CarolsFingerprint()), refused);
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);

  carol_chain.Approve(tablet, /*revoke=*/{intruder.id});
  carol_chain.RotatePUK(tablet);
  server.Import(carol_chain);
  EXPECT_THAT(Grant(CarolsFingerprint()), Succeeds());
}

// In lockdown Carol's phone revokes itself with a key of its own, and the server then adds a
// device, a link that needs no key. Her latest key is the one that the revoked phone made.
TEST_F(DelegateGrantTest, NoPastMailGoesToAKeyThatADeviceMadeAsItRevokedItself) {
  const ChainDevice tablet{"Tablet", DeviceType::TABLET, /*pq=*/true};
  const ChainDevice phone{"Phone", DeviceType::PHONE, /*pq=*/true};
  carol_chain = server.Provision(carol, tablet);
  carol_chain.Add(phone);
  carol_chain.Approve(tablet);
  carol_chain.SetLockdown(tablet, true);
  const UserKeyAdvertisements own{PUK(carol_chain.state().GetNumPUKs() + 1, /*is_pq=*/false)};
  carol_chain.Append(ToFetchedLink(
      user_sigchain_maker::device_revoke({carol_chain.uid(), phone.id}, carol_chain.state(),
                                         phone.key, {ToProto(phone.id)}, own, {}),
      /*ctime=*/1));
  carol_chain.Add(ChainDevice("Intruder", DeviceType::DESKTOP, /*pq=*/true));
  server.Import(carol_chain);
  ASSERT_FALSE(carol_chain.state().Record().needs_puk_rotation());

  EXPECT_THAT(Grant(CarolsFingerprint()),
              FailsWith(ErrorCode::kGeneric, "grant again once the delegate's chain"));
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);
}

// Carol's chain was stored by a build that did not date revocations, from which the pending
// rotation cannot be told: the grant verifies her chain anew first.
TEST_F(DelegateAfterRevocationTest, AChainStoredBeforeRevocationsWereDatedIsVerifiedAnew) {
  const std::string fingerprint = CarolsFingerprint();
  const SigchainStorage storage(laptop.gctx());
  user_sigchain::State stored(carol, /*is_self=*/false);
  ASSERT_TRUE(storage.FetchUser(laptop.Ctx(), carol, &stored));
  client::UserChainState undated = stored.Record();
  for (auto& [seqno, device] : *undated.mutable_devices()) {
    device.clear_revoked_seqno();
    device.clear_readable_since();
  }
  storage.StoreUser(laptop.Ctx(), carol, user_sigchain::State(undated));
  laptop.Restart();
  InstallFinder(laptop);

  EXPECT_THAT(Grant(fingerprint), refused);
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);
}

// Alice verified Carol at her address; the server then gives the address to Bob.
TEST_F(DelegateGrantTest, AWithdrawnVerificationIsThatOfTheUserVerifiedAtTheAddress) {
  const std::string address = "carol@example.com";
  const auto verify = [&](const std::string& fingerprint) {
    return laptop.actor().VerifyFingerprint(laptop.Ctx(), address, fingerprint);
  };
  ASSERT_THAT(verify(CarolsFingerprint()), Succeeds());
  server.SetEmail(bob, address);

  EXPECT_THAT(verify(""), Succeeds());
  contacts::IContactStorage& contacts = *laptop.gctx()->GetContactStorage();
  EXPECT_FALSE(contacts.GetContactUserRecord(laptop.Ctx(), carol, kCommercialCloudId));
  EXPECT_FALSE(contacts.GetContactEmailRecord(laptop.Ctx(), address));
}

TEST_F(DelegateGrantTest, TheRotationAfterAGrantFollowsALinkThatOvertookIt) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  const uint32_t granted = laptop.LoadLatest()->GetCurrentPUKGeneration();
  const std::string fingerprint = CarolsFingerprint();

  EXPECT_THAT(Race(
                  laptop, "puk/rotate", [&] { return Grant(fingerprint); },
                  [&] { phone.actor().RenameDevice(phone.Ctx(), "Mobile"); }),
              Succeeds());
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
}

// The device's own rename takes the seqno of the rotation that is on its way, which then conflicts.
// The grant rotates once more, or says that it could not and keeps the debt.
TEST_F(DelegateGrantTest, ARotationThatTheDevicesOwnLinkOvertookIsRetried) {
  const uint32_t granted = laptop.LoadLatest()->GetCurrentPUKGeneration();
  const std::string fingerprint = CarolsFingerprint();

  const Status outcome = Race(
      laptop, "puk/rotate", [&] { return Grant(fingerprint); },
      [&] { ASSERT_THAT(laptop.actor().RenameDevice(laptop.Ctx(), "Desk"), Succeeds()); });
  if (outcome.IsError()) {
    EXPECT_THAT(outcome, FailsWith(ErrorCode::kPUKRotationOwed));
    EXPECT_TRUE(OwedPUKRotation(laptop.gctx()).IsRecorded(laptop.Ctx()));
  } else {
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
  }
}

// The delegate may hold the seeds although the grant failed, or reports that it is not done. A
// rotation that follows at once settles it; one that cannot is made up by the next load.
TEST_F(DelegateGrantTest, ARotationThatCannotFollowIsOwedAndMadeUpAtTheNextLoad) {
  const auto refuseRotation = [&] {
    server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  };
  const auto loseBoxesAnswer = [&] {
    laptop.app().web.Inject(WebLink::Fault::kLoseAnswer, "postDelegateKeyBoxes", WebLink::kAlways);
  };
  const struct {
    std::string_view fault;
    std::function<void()> inject;
    int code;
    std::string_view says;
    bool rotated_at_once;
  } cases[] = {
      {"the rotation is refused", refuseRotation, ErrorCode::kPUKRotationOwed,
       "delegate access was granted, but", false},
      {"the boxes' answer is lost", loseBoxesAnswer, ErrorCode::kTransport,
       "delegate access may have been granted (the per-user key was rotated", true},
      {"both",
       [&] {
         loseBoxesAnswer();
         refuseRotation();
       },
       ErrorCode::kPUKRotationOwed, "delegate access may have been granted, but", false},
  };
  const std::string fingerprint = CarolsFingerprint();
  for (const auto& [fault, inject, code, says, rotated_at_once] : cases) {
    SCOPED_TRACE(fault);
    const uint32_t granted = server.ChainState(alice).GetNumPUKs();
    inject();
    EXPECT_THAT(Grant(fingerprint), FailsWith(code, std::string(says)));
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), rotated_at_once ? granted + 1 : granted);

    server.Behave();
    laptop.app().web.ClearFaults();
    laptop.Restart();
    InstallFinder(laptop);
    laptop.LoadLatest();
    EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
    // Settled, by that rotation or by any other.
    const uint64_t seqno = server.Seqno(alice);
    laptop.LoadLatest();
    EXPECT_EQ(server.Seqno(alice), seqno);
  }
}

// The record of the debt is in the database, which may be lost; the secret store keeps it too.
TEST_F(DelegateGrantTest, AnOwedRotationOutlivesTheDatabase) {
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  EXPECT_THAT(Grant(CarolsFingerprint()), FailsWith(ErrorCode::kPUKRotationOwed));

  server.Behave();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  InstallFinder(laptop);
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);

  // Settled in both places: neither a load nor another lost database rotates again.
  const uint64_t seqno = server.Seqno(alice);
  laptop.LoadLatest();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  InstallFinder(laptop);
  laptop.LoadLatest();
  EXPECT_EQ(server.Seqno(alice), seqno);
}

// Alice's laptop made an escrow device for the account's administrator, and the account names
// nobody now; the server fails the revocation of that device that the grant's load posts. The
// rotation that the grant owes would box its key to that device, and so is refused: the grant
// revokes the device instead, which brings the new key.
TEST_F(DelegateGrantTest, TheRotationAfterAGrantRevokesAnEscrowDeviceThatIsNoLongerTheAccounts) {
  const UserID admin("hv-vuid:acme");
  server.AddUser({.uid = admin, .account_id = "acme"});
  const ChainDevice console("Console");
  UserChain admin_chain = server.Provision(admin, console);
  admin_chain.AddAndApprove(console, ChainDevice("ABCD", DeviceType::BACKUP_KEY));
  admin_chain.SetLockdown(console, true);
  server.Import(admin_chain);
  server.SetEscrowAdmin("acme", admin);
  laptop.Review();
  ASSERT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();

  server.SetEscrowAdmin("acme", UserID());
  server.FailNext("device/revoke", ApiError::Denied("not now"));
  EXPECT_THAT(Grant(CarolsFingerprint()), Succeeds());
  EXPECT_GT(server.ChainState(alice).GetNumPUKs(), granted);
  EXPECT_FALSE(server.ChainState(alice).GetActiveEscrowDevice());
}

// A debt is stored behind a version byte; one that an earlier build stored bare still counts.
TEST_F(DelegateGrantTest, ADebtStoredWithoutAVersionByteIsStillMadeUp) {
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  EXPECT_THAT(Grant(CarolsFingerprint()), FailsWith(ErrorCode::kPUKRotationOwed));
  server.Behave();

  client::OwedPerUserKeyRotation bare;
  bare.set_granted_generation(granted);
  auto entries = laptop.machine.secrets.entries();
  int rewritten = 0;
  for (auto& [name, value] : entries) {
    if (!name.starts_with("puk_rotation_owed-")) continue;
    ASSERT_FALSE(value.empty());
    EXPECT_EQ(value.front(), 0x01);
    value = ToBytes(bare.SerializeAsString());
    ++rewritten;
  }
  ASSERT_EQ(rewritten, 1);
  laptop.machine.secrets.set_entries(entries);
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  InstallFinder(laptop);
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
}

// A grant that owes a new generation while the load settles the old debt keeps the secret store's
// copy of its own, so that a database made anew still knows it.
TEST_F(DelegateGrantTest, ADebtOwedWhileAnotherIsSettledOutlivesTheDatabase) {
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  EXPECT_THAT(Grant(CarolsFingerprint()), FailsWith(ErrorCode::kPUKRotationOwed));
  server.Behave();

  // Once the record says settled, the next call to the secret store finds another grant's debt
  // made, whose rotation the server refuses.
  std::atomic<bool> armed = true;
  laptop.machine.secrets.before_call = [&] {
    if (!armed) return;
    const OwedPUKRotation owed(laptop.gctx());
    if (owed.IsRecorded(laptop.Ctx()) || !armed.exchange(false)) return;
    owed.Owe(laptop.Ctx(), granted + 1);
    server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  };
  laptop.LoadLatest();
  ASSERT_FALSE(armed);
  laptop.machine.secrets.before_call = [] {};
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);

  server.Behave();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  InstallFinder(laptop);
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 2);
}

// A server that says it took the rotation and never shows it gets no further one from each load;
// once the chain moves on, the debt is made up.
TEST_F(DelegateGrantTest, ARotationThatTheServerTakesButNeverShowsIsNotRepeatedAtEachLoad) {
  const uint32_t granted = server.ChainState(alice).GetNumPUKs();
  server.AnswerNext("puk/rotate", {}, ApiServer::kForever);
  // The delegate goes on reading new mail, and the host is told so.
  EXPECT_THAT(Grant(CarolsFingerprint()),
              FailsWith(ErrorCode::kPUKRotationOwed, "delegate access was granted, but"));
  for (int load = 0; load < 3; ++load) laptop.LoadLatest();
  laptop.Restart();
  InstallFinder(laptop);
  laptop.LoadLatest();
  EXPECT_EQ(server.CallCount("puk/rotate"), 1u);
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted);
  EXPECT_TRUE(laptop.app().HasLogged("that the key server accepted at seqno"));

  server.Behave();
  laptop.actor().RenameDevice(laptop.Ctx(), "Desk");
  laptop.LoadLatest();
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), granted + 1);
}

}  // namespace
}  // namespace orvane::test
