// A user's devices: provisioning, review, revocation, backup keys and lockdown.

#include <algorithm>

#include "core/proto_util.h"
#include "proto/client/secret_store.pb.h"
#include "testing/chains/user_chain.h"
#include "tests/alice_fixture.h"

namespace orvane::test {
namespace {

using Provisioning = EnsureDeviceIsProvisionedResult::Result;

class DevicesTest : public AliceFixture {
 protected:
  static BasicUserDeviceInfo SeenBy(ServiceClient& viewer, const OVDeviceID& id) {
    const IdentityAndDevices identity = Require(viewer.GetIdentityAndDevices());
    const auto found =
        std::ranges::find(identity.devices, id.str(), &BasicUserDeviceInfo::device_id);
    return identity.devices.at(found - identity.devices.begin());
  }

  static ReviewedIdentity At(uint64_t seqno, std::vector<OVDeviceID> to_revoke = {}) {
    return {.seqno = seqno, .to_revoke = std::move(to_revoke), .escrow_admin = {}};
  }

  // A change to the chain is reviewed, and the secret store has the inbox's counters.
  void ReviewAndSaveTheInboxCounters() {
    laptop.Enroll();
    laptop.app().dismissals.Clear();
    server.SetEmail(alice, "alice@example.org");
    laptop.PushSelfUpdate();
    laptop.app().review_prompts.Next();
    laptop.Review();
    EXPECT_EQ(laptop.app().dismissals.Next(), 2u);
    PumpUntil([&] {
      const Bytes record = laptop.machine.dedicated_secrets.entries().begin()->second;
      const auto stored = ParseProtoOrThrow<client::DeviceSecretStorageEncrypted>(record);
      return stored.sigchain_inbox().max_seqno_dismissed() == 2;
    });
  }
};

TEST_F(DevicesTest, OnlyProvisionFirstDeviceStartsAChain) {
  ASSERT_TRUE(laptop.SignIn().ok);
  EXPECT_FALSE(Require(laptop.DeviceIsProvisioned()));
  const auto before = Require(laptop.EnsureDeviceIsProvisioned());
  EXPECT_EQ(before.result, Provisioning::NO_TRUSTED_IDENTITY);
  ASSERT_TRUE(before.has_identity_and_devices);
  EXPECT_EQ(before.identity_and_devices.emails.at(0).value, "alice@example.com");
  EXPECT_EQ(server.Seqno(alice), 0u);

  EXPECT_THAT(laptop.ProvisionFirstDevice(), Succeeds());
  laptop.app().backup_key_prompts.Next();
  EXPECT_TRUE(Require(laptop.DeviceIsProvisioned()));
  const auto after = Require(laptop.EnsureDeviceIsProvisioned());
  EXPECT_EQ(after.result, Provisioning::ALREADY_PROVISIONED);
  EXPECT_FALSE(after.has_identity_and_devices);
  EXPECT_THAT(laptop.ProvisionFirstDevice(), Succeeds());
  EXPECT_EQ(server.Seqno(alice), 1u);
  EXPECT_TRUE(laptop.app().review_prompts.empty());
}

TEST_F(DevicesTest, TwoStartUpChecksAtOnceAddTheDeviceOnce) {
  using Answer = ErrorOrResult<EnsureDeviceIsProvisionedResult>;
  laptop.Enroll();
  ASSERT_TRUE(phone.SignIn().ok);
  phone.service().EnsureDeviceIsProvisioned("a");
  phone.service().EnsureDeviceIsProvisioned("b");
  const std::vector results = {Require(phone.app().answers.Take<Answer>("a")).result,
                               Require(phone.app().answers.Take<Answer>("b")).result};
  EXPECT_THAT(results, ::testing::UnorderedElementsAre(Provisioning::JUST_PROVISIONED,
                                                       Provisioning::ALREADY_PROVISIONED));
  EXPECT_EQ(server.CallCount("device/add"), 1u);
}

TEST_F(DevicesTest, ASecondDeviceIsAnnouncedReviewedAndApproved) {
  laptop.Enroll();
  phone.Enroll();
  EXPECT_TRUE(SeenBy(laptop, phone.device_id()).needs_review);
  laptop.app().review_prompts.Next();

  const size_t prompts = laptop.app().review_prompts.size();
  EXPECT_THAT(laptop.GenerateBackupKey(), FailsWith(ErrorCode::kReviewRequired));
  EXPECT_EQ(laptop.app().review_prompts.size(), prompts + 1);
  EXPECT_THAT(laptop.ReviewIdentityAndDevices(At(1)),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));

  EXPECT_TRUE(Require(laptop.ReviewIdentityAndDevices(At(2))).posted_link);
  EXPECT_FALSE(Require(laptop.ReviewIdentityAndDevices(At(3))).posted_link);
  EXPECT_FALSE(SeenBy(laptop, phone.device_id()).needs_review);

  phone.PushSelfUpdate();
  EXPECT_FALSE(phone.app().approvals.Next().approved_by_backup_key);
}

TEST_F(DevicesTest, WhatWasReviewedStaysReviewedWhenTheDatabaseIsLost) {
  ReviewAndSaveTheInboxCounters();

  laptop.Quit();
  for (const auto& file : std::filesystem::directory_iterator(laptop.machine.data_dir.path())) {
    std::filesystem::remove(file);
  }
  laptop.Restart();
  Require(laptop.GetIdentityAndDevices());
  EXPECT_TRUE(laptop.app().review_prompts.empty());
}

// The data folder is missing at the first sign-in, and made anew, empty, before the host signs in
// again on the same entry object.
TEST_F(DevicesTest, WhatWasReviewedStaysReviewedWhenTheDatabaseIsLostBehindAFailedSignIn) {
  ReviewAndSaveTheInboxCounters();

  laptop.Quit();
  const std::filesystem::path folder = laptop.machine.data_dir.path();
  std::filesystem::remove_all(folder);
  laptop.Start();
  EXPECT_FALSE(laptop.SignIn().ok);
  std::filesystem::create_directory(folder);
  ASSERT_TRUE(laptop.SignIn().ok);
  Require(laptop.GetIdentityAndDevices());
  EXPECT_TRUE(laptop.app().review_prompts.empty());
}

// The device set out to start the chain and joined the one that the server had put there; its
// database is then lost. As the device signs in again the server serves the chain without the
// device's own link, and makes the device drop its key: the host now asks for post-quantum keys,
// and the server refuses a post of that sign-in (the new key's, or its join once the key was
// taken); or the server denies having the key's key-wrapping key, and refuses the join of the key
// that the device makes instead. The host signs in again, as a second process would, from what the
// secret stores hold, and the server takes the join. The stores' counters showed the device on the
// chain before: the found device stays to be reviewed.
TEST_F(DevicesTest, AFoundDeviceStaysToBeReviewedWhenTheServerRefusesTheKeyThatItsHidingCalledFor) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"carol", "deviceKey"}, {"dave", "device/add"}, {"frank", "kwk"}};
  for (const auto& [name, made_to_drop] : rows) {
    SCOPED_TRACE(made_to_drop);
    const UserID uid = AddUser(name);
    ServiceClient device{server, uid, {.name = "laptop", .clock = &clock}};
    device.options.enable_pqc = false;
    ASSERT_TRUE(device.SignIn().ok);
    const ChainDevice planted("Planted");
    server.Provision(uid, planted);
    ASSERT_THAT(device.ProvisionFirstDevice(), Succeeds());
    ASSERT_EQ(server.Seqno(uid), 2u);
    ASSERT_TRUE(SeenBy(device, planted.id).needs_review);
    PumpUntil([&] {
      const Bytes record = device.machine.dedicated_secrets.entries().begin()->second;
      return ParseProtoOrThrow<client::DeviceSecretStorageEncrypted>(record)
                 .sigchain_inbox()
                 .max_seqno_seen() == 2;
    });

    device.Quit();
    for (const auto& file : std::filesystem::directory_iterator(device.machine.data_dir.path())) {
      std::filesystem::remove(file);
    }
    server.RollBack(ChainType::USER, uid.str(), 1);
    if (made_to_drop == "kwk") {
      server.FailNext("kwk", ApiError{404, OrvanedErrorCode::kNotFound, "no key-wrapping key"});
      server.FailNext("device/add", ApiError::BadRequest("busy"));
    } else {
      device.options.enable_pqc = true;
      server.FailNext(made_to_drop, ApiError::BadRequest("busy"));
    }
    device.Start();
    ASSERT_TRUE(device.SignIn().ok);
    ASSERT_TRUE(device.EnsureDeviceIsProvisioned().IsError());
    server.RollBack(ChainType::USER, uid.str(), 1);
    device.Restart();
    ASSERT_EQ(Require(device.EnsureDeviceIsProvisioned()).result, Provisioning::JUST_PROVISIONED);
    ASSERT_EQ(server.Seqno(uid), 2u);
    EXPECT_TRUE(SeenBy(device, planted.id).needs_review) << "the found device is shown as reviewed";
    EXPECT_THAT(device.RotatePUK(), FailsWith(ErrorCode::kSigchainChangedSinceReview));
  }
}

TEST_F(DevicesTest, LosingHistoryTakesAnAcknowledgementForTheCurrentChain) {
  laptop.Enroll();
  clock.Advance(std::chrono::seconds(1));
  phone.Enroll();
  const std::vector only_reader = {laptop.device_id()};

  EXPECT_THAT(phone.RevokeDevice(only_reader),
              FailsWith(ErrorCode::kAccessLossWarning,
                        "internal error during RevokeDevice: checkAccessLoss: Revoking these"));
  ASSERT_EQ(phone.app().access_loss_warnings.size(), 1u);
  const AccessLossWarning stale = phone.app().access_loss_warnings.Next();
  EXPECT_THAT(phone.ReviewIdentityAndDevices(At(stale.seqno, only_reader)),
              FailsWith(ErrorCode::kAccessLossWarning));
  phone.app().access_loss_warnings.Next();

  Require(phone.RenameDevice("tablet"));
  EXPECT_THAT(phone.RevokeDevice(only_reader, stale), FailsWith(ErrorCode::kAccessLossWarning));
  EXPECT_THAT(phone.RevokeDevice(only_reader, phone.app().access_loss_warnings.Next()), Succeeds());
  EXPECT_FALSE(SeenBy(phone, only_reader[0]).active);
}

TEST_F(DevicesTest, ANewNameAndANewKeyReachTheOtherDevices) {
  using Reason = FingerprintChangedInfo::Reason;
  laptop.Enroll();
  phone.Enroll();
  laptop.Approve(phone);

  EXPECT_THAT(phone.RenameDevice("tablet"), Succeeds());
  EXPECT_EQ(SeenBy(laptop, phone.device_id()).name, "tablet");

  laptop.app().fingerprint_changes.Clear();
  EXPECT_THAT(phone.RotatePUK(), Succeeds());
  laptop.PushSelfUpdate();
  EXPECT_EQ(laptop.app().fingerprint_changes.Next().reason, Reason::PUK_ROTATE);
}

TEST_F(DevicesTest, ABackupKeyApprovesANewDeviceAfterAllOthersAreLost) {
  laptop.Enroll();
  const std::string backup_key = Require(laptop.GenerateBackupKey()).backup_key;
  EXPECT_FALSE(laptop.app().HasLogged(backup_key));
  laptop.Quit();

  phone.Enroll();
  EXPECT_THAT(phone.GetDevicesToReviewForBackupKey("no key"),
              FailsWith(ErrorCode::kInvalidBackupKey));
  const auto review = Require(phone.GetDevicesToReviewForBackupKey(backup_key));
  ASSERT_EQ(review.devices.size(), 1u);
  EXPECT_EQ(review.devices[0].name, "phone");

  EXPECT_THAT(phone.ApproveFromBackupKey(backup_key, review.seqno - 1),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  EXPECT_THAT(phone.ApproveFromBackupKey(backup_key, review.seqno), Succeeds());
  phone.PushSelfUpdate();
  EXPECT_TRUE(phone.app().approvals.Next().approved_by_backup_key);
}

TEST_F(DevicesTest, LockdownTakesABackupKeyAndNoUnapprovedDevice) {
  laptop.Enroll();
  EXPECT_THAT(laptop.SetLockdownMode(true), FailsWith(ErrorCode::kBackupKeyRequired));
  Require(laptop.GenerateBackupKey());
  EXPECT_THAT(laptop.SetLockdownMode(true), Succeeds());
  EXPECT_THAT(laptop.SetLockdownMode(true), FailsWith(ErrorCode::kGeneric, "already in"));

  phone.Enroll();
  EXPECT_TRUE(SeenBy(laptop, phone.device_id()).lockdown_unapproved);
  EXPECT_THAT(laptop.SetLockdownMode(false), FailsWith(ErrorCode::kUnapprovedDevices));
  laptop.Approve(phone);
  EXPECT_THAT(phone.SetLockdownMode(false), Succeeds());
  EXPECT_FALSE(Require(laptop.GetIdentityAndDevices()).lockdown_enabled);
}

// The host's answer that carries a backup key's text throws, so the text is lost. Nobody holds
// that key, and lockdown still asks for one that somebody does.
TEST_F(DevicesTest, ABackupKeyWhoseAnswerTheHostRefusedDoesNotCountForLockdown) {
  laptop.Enroll();
  laptop.app().on_answer = [](const std::string& id) {
    if (id == "backup") orvane_throw_error("the window that shows it is gone");
  };
  laptop.service().GenerateBackupKey("backup");
  PumpUntil(
      [&] {
        return std::ranges::any_of(laptop.app().errors.All(), [](const ErrorDesc& error) {
          return error.get_error_msg().find("the window that shows it is gone") !=
                 std::string::npos;
        });
      },
      "the host's refusal of the answer");
  laptop.app().on_answer = nullptr;
  EXPECT_EQ(server.ChainState(alice).GetDevices().size(), 2u) << "the key was not put on the chain";

  EXPECT_THAT(laptop.SetLockdownMode(true), FailsWith(ErrorCode::kBackupKeyRequired));
}

// The host took the answer, so the key is held, also by the next run of the service.
TEST_F(DevicesTest, ABackupKeyWhoseAnswerTheHostTookCountsForLockdownAfterARestart) {
  laptop.Enroll();
  Require(laptop.GenerateBackupKey());
  laptop.Restart();
  EXPECT_THAT(laptop.SetLockdownMode(true), Succeeds());
}

TEST_F(DevicesTest, APushAfterARevocationElsewhereLogsOutAndEmptiesTheStores) {
  laptop.Enroll();
  phone.Enroll();
  laptop.Approve(phone);
  Require(laptop.RevokeDevice({phone.device_id()}));

  phone.service().OnWPNSPushData(R"({"name": "/keyserver/sigchain/self/update"})");
  EXPECT_TRUE(phone.app().HasLogged("category is missing"));
  phone.service().OnWPNSPushData(PushNotice("/keyserver/sigchain/account/update"));
  EXPECT_EQ(phone.app().logouts.Next(), alice);
  EXPECT_TRUE(phone.device_id().empty());
  phone.Quit();
  EXPECT_TRUE(phone.machine.secrets.entries().empty());
  EXPECT_TRUE(phone.machine.dedicated_secrets.entries().empty());
}

// The laptop's revocation of the phone is kept back, so the laptop keeps a note of it, in the
// secret store too; the phone then revokes the laptop. The logout leaves nothing of the note
// behind.
TEST_F(DevicesTest, ALogoutEmptiesTheStoresOfTheNoteOfARevocationKeptBack) {
  laptop.Enroll();
  phone.Enroll();
  laptop.Approve(phone);
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(laptop.RevokeDevice({phone.device_id()}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  Require(phone.RevokeDevice({laptop.device_id()}));

  laptop.service().OnWPNSPushData(PushNotice("/keyserver/sigchain/account/update"));
  EXPECT_EQ(laptop.app().logouts.Next(), alice);
  laptop.Quit();
  EXPECT_TRUE(laptop.machine.secrets.entries().empty());
}

TEST_F(DevicesTest, ADeviceThatRevokesItselfLogsOut) {
  laptop.Enroll();
  phone.Enroll();
  laptop.Approve(phone);
  EXPECT_THAT(phone.RevokeDevice({phone.device_id()}), Succeeds());
  EXPECT_EQ(phone.app().logouts.Next(), alice);
  EXPECT_THAT(phone.DeviceIsProvisioned(), FailsWith(ErrorCode::kNoDeviceKey));
}

// The server carries out a device's revocation of itself, by a revocation or a review, and answers
// with an error: the revocation is done, the host hears of the logout once, as when the answer is a
// success, and the stores are left empty.
TEST_F(DevicesTest, ASelfRevocationAnsweredWithAnErrorIsDoneAndLogsOutOnce) {
  const ApiError answers[] = {{503, OrvanedErrorCode::kUnparsed, "busy"},
                              {409, OrvanedErrorCode::kSigchainConflict, "too late"}};
  const std::pair<const char*, std::function<Status(ServiceClient&)>> actions[] = {
      {"revoke", [](ServiceClient& device) { return device.RevokeDevice({device.device_id()}); }},
      {"review",
       [this](ServiceClient& device) -> Status {
         const auto reviewed = device.ReviewIdentityAndDevices({.seqno = server.Seqno(alice),
                                                                .to_revoke = {device.device_id()},
                                                                .acknowledge_access_loss = true,
                                                                .escrow_admin = {}});
         if (reviewed.IsError()) return reviewed.GetError();
         return kSuccess;
       }},
  };
  laptop.Enroll();
  for (const auto& [name, act] : actions) {
    for (const ApiError& answer : answers) {
      SCOPED_TRACE(StrCat(name, " ", answer.status));
      ServiceClient device(server, alice, {.name = "Tablet", .clock = &clock});
      device.Enroll();
      laptop.Approve(device);
      server.ReplaceNextAnswer("device/revoke", answer.ToAnswer());
      EXPECT_THAT(act(device), Succeeds());
      EXPECT_EQ(device.app().logouts.Next(), alice);
      EXPECT_EQ(device.app().logouts.size(), 1u);
      device.Quit();
      EXPECT_TRUE(device.machine.secrets.entries().empty());
      EXPECT_TRUE(device.machine.dedicated_secrets.entries().empty());
    }
  }
}

class FirstDeviceWithEscrowTest : public DevicesTest {
 protected:
  FirstDeviceWithEscrowTest() {
    server.AddUser({.uid = admin.uid(), .account_id = "acme"});
    admin = server.Provision(admin.uid(), console);
    admin.AddAndApprove(console, ChainDevice("ABCD", DeviceType::BACKUP_KEY, /*pq=*/true));
    admin.SetLockdown(console, true);
    server.Import(admin);
    server.SetEscrowAdmin("acme", admin.uid());
  }

  const ChainDevice console{"console", DeviceType::DESKTOP, /*pq=*/true};
  UserChain admin{"hv-vuid:acme"};
};

TEST_F(FirstDeviceWithEscrowTest, ConsentAddsTheEscrowDeviceWithoutAskingAgain) {
  laptop.Enroll();
  const IdentityAndDevices identity = Require(laptop.GetIdentityAndDevices());
  EXPECT_FALSE(identity.pending_escrow_consent);
  EXPECT_TRUE(identity.devices.at(0).is_active_escrow_device);
  EXPECT_TRUE(laptop.app().review_prompts.empty());
}

// The server adds a device of its own between the laptop's first link and its escrow device.
TEST_F(FirstDeviceWithEscrowTest, ConsentApprovesNoDeviceThatTheServerAddedMeanwhile) {
  ASSERT_TRUE(laptop.SignIn().ok);
  const IdentityAndDevices shown = Require(laptop.EnsureDeviceIsProvisioned()).identity_and_devices;
  ASSERT_TRUE(shown.pending_escrow_consent);
  ReviewedIdentity consent = At(shown.seqno);
  consent.escrow_consent = true;
  consent.escrow_admin = shown.escrow_admin;

  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "device/addAndApprove");
  laptop.service().ProvisionFirstDevice("first", consent);
  PumpUntil([&] { return laptop.app().web.held() == 1; });
  phone.Enroll();
  laptop.app().web.Release();
  using Answer = ErrorOrResult<ProvisionFirstDeviceResult>;
  EXPECT_THAT(laptop.app().answers.Take<Answer>("first"), Succeeds());

  EXPECT_FALSE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_TRUE(SeenBy(laptop, phone.device_id()).needs_review);
  EXPECT_TRUE(Require(laptop.GetIdentityAndDevices()).pending_escrow_consent);
  EXPECT_FALSE(laptop.app().review_prompts.empty());
}

// The server starts the chain with the laptop's root and answers with an error: the chain shows the
// laptop, so it is provisioned, and the consent that the user gave is carried out.
TEST_F(FirstDeviceWithEscrowTest, ConsentIsCarriedOutWhenTheServerTookTheRootAndAnsweredAnError) {
  ASSERT_TRUE(laptop.SignIn().ok);
  const IdentityAndDevices shown = Require(laptop.EnsureDeviceIsProvisioned()).identity_and_devices;
  ReviewedIdentity consent = At(shown.seqno);
  consent.escrow_consent = true;
  consent.escrow_admin = shown.escrow_admin;

  server.ReplaceNextAnswer("user/root", ApiError::BadRequest("lost").ToAnswer());
  EXPECT_THAT(laptop.ProvisionFirstDevice(consent), Succeeds());
  EXPECT_TRUE(server.ChainState(alice).GetActiveEscrowDevice());
  EXPECT_FALSE(Require(laptop.GetIdentityAndDevices()).pending_escrow_consent);
}

// While the laptop's root is on its way, or just before the laptop sets out to start the chain, the
// server starts it with a device of its own, and either adds an escrow device for the right
// administrator under a key of its making or takes the administrator away. The laptop joins that
// chain: it shows what it found for review, takes nothing there as the user's consent, and gives it
// nothing, also after the user rejected it in a review whose link the server kept back. So too
// when the reload after the join fails and the host asks again.
TEST_F(FirstDeviceWithEscrowTest, AChainThatTheServerStartedMeanwhileIsShownAndNoConsent) {
  const struct {
    const char* uid;
    bool plants_escrow_device;
    bool before_the_start;
    bool reload_fails = false;
  } rows[] = {
      {"erin", true, false},  {"frank", false, false},    {"grace", true, true},
      {"heidi", false, true}, {"ivan", true, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(StrCat(row.plants_escrow_device ? "escrow device planted" : "administrator gone",
                        row.before_the_start ? " before the start" : " during the root post",
                        row.reload_fails ? ", not reloaded" : ""));
    const UserID uid(row.uid);
    server.AddUser({.uid = uid, .email = uid.str() + "@example.com", .account_id = "acme"});
    ServiceClient device(server, uid, {.clock = &clock});
    ASSERT_TRUE(device.SignIn().ok);
    const IdentityAndDevices shown =
        Require(device.EnsureDeviceIsProvisioned()).identity_and_devices;
    ReviewedIdentity consent = At(shown.seqno);
    consent.escrow_consent = true;
    consent.escrow_admin = shown.escrow_admin;

    const auto plant = [&] {
      const ChainDevice planted("Planted", DeviceType::DESKTOP, /*pq=*/true);
      UserChain chain = server.Provision(uid, planted);
      std::optional<ChainDevice> escrow;
      if (row.plants_escrow_device) {
        escrow.emplace("Escrow", DeviceType::ESCROW_DEVICE, /*pq=*/true);
        chain.UsePostQuantumKeys(true);
        chain.AddAndApprove(planted, *escrow, {}, &admin);
        server.Import(chain);
      } else {
        server.SetEscrowAdmin("acme", UserID());
      }
      return std::pair(planted.id, escrow ? std::optional(escrow->id) : std::nullopt);
    };
    std::pair<OVDeviceID, std::optional<OVDeviceID>> planted;
    uint64_t found = 0;
    using Answer = ErrorOrResult<ProvisionFirstDeviceResult>;
    if (row.reload_fails) {
      planted = plant();
      found = server.Seqno(uid);
      device.app().web.Inject(WebLink::Fault::kHoldRequest, "device/add");
      device.service().ProvisionFirstDevice("failed", consent);
      PumpUntil([&] { return device.app().web.held() == 1; });
      server.FailNext("sigchainBatch", ApiError::BadRequest("busy"));
      device.app().web.Release();
      ASSERT_TRUE(device.app().answers.Take<Answer>("failed").IsError());
      device.service().ProvisionFirstDevice("first", consent);
    } else if (row.before_the_start) {
      planted = plant();
      found = server.Seqno(uid);
      device.service().ProvisionFirstDevice("first", consent);
    } else {
      device.app().web.Inject(WebLink::Fault::kHoldRequest, "user/root");
      device.service().ProvisionFirstDevice("first", consent);
      PumpUntil([&] { return device.app().web.held() == 1; });
      planted = plant();
      found = server.Seqno(uid);
      device.app().web.Release();
    }
    EXPECT_THAT(device.app().answers.Take<Answer>("first"), Succeeds());

    EXPECT_TRUE(SeenBy(device, planted.first).needs_review);
    EXPECT_FALSE(device.app().review_prompts.empty());
    EXPECT_EQ(server.Seqno(uid), found + 1) << "the device posted more than its own link";
    if (planted.second) {
      const IdentityAndDevices found_shown = Require(device.GetIdentityAndDevices());
      EXPECT_TRUE(found_shown.pending_escrow_consent);
      EXPECT_TRUE(SeenBy(device, *planted.second).needs_review);

      // The user consents and rejects the planted device; the server answers "done" to the link
      // and keeps it back. Until the chain shows the link, nothing of what was planted counts.
      ReviewedIdentity rejecting = At(found_shown.seqno, {planted.first});
      rejecting.acknowledge_access_loss = true;
      rejecting.escrow_consent = true;
      rejecting.escrow_admin = found_shown.escrow_admin;
      server.AnswerNext("device/addAndApprove", {});
      EXPECT_THAT(device.ReviewIdentityAndDevices(rejecting),
                  FailsWith(ErrorCode::kSigchainChangedSinceReview));
      EXPECT_TRUE(Require(device.GetIdentityAndDevices()).pending_escrow_consent);
      EXPECT_TRUE(SeenBy(device, planted.first).needs_review);
      EXPECT_TRUE(SeenBy(device, *planted.second).needs_review);
      EXPECT_FALSE(device.app().review_prompts.empty());

      ASSERT_THAT(device.ReviewIdentityAndDevices(rejecting), Succeeds());
      const user_sigchain::State state = server.ChainState(uid);
      for (const OVDeviceID& id : {planted.first, *planted.second}) {
        EXPECT_FALSE(state.find_device_by_id(id, user_sigchain::ShouldAllowRevoked::kYes).active());
      }
      ASSERT_TRUE(state.GetActiveEscrowDevice());
      EXPECT_FALSE(Require(device.GetIdentityAndDevices()).pending_escrow_consent);
    }
    device.Quit();
    server.SetEscrowAdmin("acme", admin.uid());
  }
}

TEST_F(FirstDeviceWithEscrowTest, ConsentForAChainThatDidNotExistIsRefusedAndAskedForAgain) {
  ASSERT_TRUE(laptop.SignIn().ok);
  ReviewedIdentity reviewed = At(7);
  reviewed.escrow_consent = true;
  EXPECT_THAT(laptop.ProvisionFirstDevice(reviewed),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "expected seqno 0"));
  EXPECT_TRUE(Require(laptop.DeviceIsProvisioned()));
  laptop.app().review_prompts.Next();
  EXPECT_TRUE(laptop.app().backup_key_prompts.empty());
}

}  // namespace
}  // namespace orvane::test
