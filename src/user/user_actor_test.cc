// The user's actions, from real devices against the test key server.

#include "user/user_actor.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/proto_values.h"
#include "core/secret_store_keys.h"
#include "core/str_cat.h"
#include "keys/backup_key.h"
#include "keys/pqc_key_hash.h"
#include "net/device_key_request.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "sigchain/link_types.h"
#include "storage/kv_store.h"
#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"
#include "testing/support/other_process.h"
#include "user/pending_revocation.h"
#include "user/pgk_boxer.h"

namespace orvane::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using DeviceIDs = IUserActor::DeviceIDs;
using Provisioned = EnsureDeviceIsProvisionedResult::Result;

class UserActorTest : public ::testing::Test, public Colleagues {
 protected:
  static IdentityAndDevices Shown(TestDevice& device) {
    return device.actor().GetIdentityAndDevices(device.Ctx(), std::nullopt).GetResultOrRethrow();
  }

  // The device `earlier` is shown as decided, nothing awaits review, and a new key can be made.
  static void ExpectNothingHeldBack(TestDevice& device, const ChainDevice& earlier) {
    const IdentityAndDevices shown = Shown(device);
    const auto found =
        std::ranges::find(shown.devices, earlier.id.str(), &BasicUserDeviceInfo::device_id);
    ASSERT_NE(found, shown.devices.end());
    EXPECT_FALSE(found->needs_review);
    EXPECT_FALSE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}), Succeeds());
  }

  // The device `found`, which this device found on joining, is shown as to be reviewed, the inbox
  // asks for that review, and no new key is made until then.
  static void ExpectHeldForReview(TestDevice& device, const ChainDevice& found) {
    const IdentityAndDevices shown = Shown(device);
    const auto entry =
        std::ranges::find(shown.devices, found.id.str(), &BasicUserDeviceInfo::device_id);
    ASSERT_NE(entry, shown.devices.end());
    EXPECT_TRUE(entry->needs_review) << "the found device is shown as reviewed";
    EXPECT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}),
                FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"))
        << "a new key went to a device that the user never reviewed";
  }

  static auto Review(TestDevice& device, const ReviewedIdentity& reviewed) {
    return device.actor().ReviewIdentityAndDevices(device.Ctx(), reviewed, /*escrow_action=*/true,
                                                   std::nullopt);
  }

  static auto Ensure(TestDevice& device, bool allow_root) {
    return device.actor().EnsureDeviceIsProvisioned(device.Ctx(), device.keys(), allow_root,
                                                    /*report=*/false);
  }

  static GenerateBackupKeyResult NewBackupKey(TestDevice& device) {
    return device.actor().GenerateBackupKey(device.Ctx()).GetResultOrRethrow();
  }

  // The server keeps the link of a backup key that the laptop makes back, so its text is never
  // shown, and puts it on the chain later. Returns the key's device.
  OVDeviceID BackupKeyShownOnlyLater() {
    server.AnswerNext("device/addAndApprove", {});
    EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()),
                FailsWith(ErrorCode::kSigchainChangedSinceReview));
    const auto withheld =
        server.Requests<v1::PostDeviceAddAndApproveRequest>("device/addAndApprove").back();
    EXPECT_FALSE(
        laptop.gctx()->GetOVClient()->PostDeviceAddAndApprove(laptop.Ctx(), withheld).has_error());
    const IdentityAndDevices shown = Shown(laptop);
    const auto key =
        std::ranges::find(shown.devices, DeviceType::BACKUP_KEY, &BasicUserDeviceInfo::device_type);
    EXPECT_NE(key, shown.devices.end());
    return key == shown.devices.end() ? OVDeviceID() : OVDeviceID(key->device_id);
  }

  // The laptop's record of backup keys whose text it never handed out, in its database and under
  // the same name in its secret store.
  std::string UnshownBackupKeysRecord() const {
    return "backup_key_abandoned-" + alice.str() + "-" + laptop.id().str();
  }

  uint64_t Seqno() const { return server.Seqno(alice); }

  bool IsActive(const OVDeviceID& id) const {
    return server.ChainState(alice).find_device_by_id(id, ShouldAllowRevoked::kYes).active();
  }

  TestDevice phone{server, alice, {.name = "Phone", .clock = &clock}};
};

TEST_F(UserActorTest, AChainIsStartedOnlyOnRequestAndLaterDevicesJoinIt) {
  const UserID carol("carol");
  server.AddUser({.uid = carol,
                  .email = "carol@example.com",
                  .phone_numbers = {"+15550100"},
                  .extension_id = "x",
                  .extension_number = 42});
  TestDevice first(server, carol), second(server, carol, {.name = "Second"});

  EXPECT_EQ(Ensure(first, false).GetResultOrRethrow().second, Provisioned::NO_TRUSTED_IDENTITY);
  const IdentityAndDevices before = Shown(first);
  EXPECT_FALSE(before.has_trusted_identity());
  EXPECT_EQ(before.current_device_info.name, "Laptop");
  EXPECT_THAT(before.emails, ElementsAre(Field(&IdentityItem::in_sigchain, false)));
  EXPECT_EQ(before.phone_numbers.at(0).value, "+15550100");
  EXPECT_EQ(before.extensions.at(0).value, "42");

  // Both want to start the chain, and the one that comes second joins it. The user has seen
  // nothing of the chain that it joined: the first device is theirs to review there.
  const auto late = Race(
      second, "user/root", [&] { return Ensure(second, true); }, [&] { first.Provision(); });
  EXPECT_EQ(late.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  EXPECT_EQ(server.Seqno(carol), 2);
  EXPECT_TRUE(second.inbox().HasDeviceReviewUnread(second.Ctx()));
  EXPECT_EQ(Ensure(second, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
  // Approved by the first, it holds the keys, and makes no new one that would go to the first
  // until the user has looked.
  first.Review();
  const auto rotate = [&] { return second.actor().RotatePUK(second.Ctx(), {}); };
  EXPECT_THAT(rotate(), FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"));
  ASSERT_THAT(Review(second, {.seqno = server.Seqno(carol)}), Succeeds());
  EXPECT_FALSE(second.inbox().HasUnreads(second.Ctx()));
  EXPECT_FALSE(Shown(second).has_unreviewed_devices());
  EXPECT_THAT(rotate(), Succeeds());
}

// The user starts their chain, and the key server puts a root of its own making there first, while
// the device's root is on its way or just before the device sets out: the device joins that chain,
// so the server's root is a device that it added, and the user must be asked to review it rather
// than find it trusted without a word. Also when the server carries out the join and answers with
// an error, when it refuses the join and the host asks again, and when the join is done but the
// reload after it fails, and the host asks again or the device restarts: once, in every case. The
// user's rejection of it counts only once the chain shows it.
TEST_F(UserActorTest, ARootThatTheServerPutFirstIsShownForReview) {
  enum class Join {
    kAnswered,
    kAnswerLost,
    kRefusedThenRepeated,
    kJustBeforeTheStart,
    kNotReloadedThenRepeated,
    kNotReloadedThenRestarted
  };
  const struct {
    const char* uid;
    Join join;
  } rows[] = {{"carol", Join::kAnswered},
              {"dave", Join::kAnswerLost},
              {"erin", Join::kRefusedThenRepeated},
              {"frank", Join::kJustBeforeTheStart},
              {"grace", Join::kNotReloadedThenRepeated},
              {"heidi", Join::kNotReloadedThenRestarted}};
  for (const auto& [uid, join] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice planted("Planted");
    if (join == Join::kAnswerLost) {
      server.ReplaceNextAnswer("device/add", ApiError::BadRequest("lost").ToAnswer());
    } else if (join == Join::kRefusedThenRepeated) {
      server.FailNext("device/add", ApiError::BadRequest("refused"));
    }
    if (join == Join::kJustBeforeTheStart) {
      ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second,
                Provisioned::NO_TRUSTED_IDENTITY);
      server.Provision(carol, planted);
      ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    } else if (join == Join::kNotReloadedThenRepeated || join == Join::kNotReloadedThenRestarted) {
      server.Provision(carol, planted);
      const auto joined = Race(
          device, "device/add", [&] { return Ensure(device, true); },
          [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
      ASSERT_TRUE(joined.IsError());
      ASSERT_TRUE(server.ChainState(carol).find_device_by_id_optional(device.id(),
                                                                      ShouldAllowRevoked::kNo));
      const bool restarted = join == Join::kNotReloadedThenRestarted;
      // After a restart the host asks only whether the device is on the chain.
      if (restarted) device.Restart();
      ASSERT_EQ(Ensure(device, !restarted).GetResultOrRethrow().second,
                Provisioned::JUST_PROVISIONED);
    } else {
      const auto joined = Race(
          device, "user/root", [&] { return Ensure(device, true); },
          [&] { server.Provision(carol, planted); });
      if (join == Join::kRefusedThenRepeated) {
        ASSERT_TRUE(joined.IsError());
        ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      } else {
        ASSERT_EQ(joined.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      }
    }
    const IdentityAndDevices shown = Shown(device);
    const auto root =
        std::ranges::find(shown.devices, planted.id.str(), &BasicUserDeviceInfo::device_id);
    ASSERT_NE(root, shown.devices.end());
    EXPECT_TRUE(root->needs_review) << "a device that the server made is trusted unseen";
    EXPECT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}),
                FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"));

    // The user rejects it; the server answers "done" and keeps the link back. The root is still
    // to be reviewed, and gets no new key; the same decision, made again, revokes it.
    const ReviewedIdentity rejecting{
        .seqno = server.Seqno(carol), .to_revoke = {planted.id}, .acknowledge_access_loss = true};
    server.AnswerNext("device/revoke", {});
    EXPECT_THAT(Review(device, rejecting), FailsWith(ErrorCode::kSigchainChangedSinceReview));
    const IdentityAndDevices after = Shown(device);
    const auto kept =
        std::ranges::find(after.devices, planted.id.str(), &BasicUserDeviceInfo::device_id);
    ASSERT_NE(kept, after.devices.end());
    EXPECT_TRUE(kept->needs_review) << "a rejection that the chain lacks passes for a review";
    EXPECT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}),
                FailsWith(ErrorCode::kSigchainChangedSinceReview));
    ASSERT_THAT(Review(device, rejecting), Succeeds());
    EXPECT_FALSE(
        server.ChainState(carol).find_device_by_id(planted.id, ShouldAllowRevoked::kYes).active());
    EXPECT_FALSE(device.inbox().HasUnreads(device.Ctx()));
    EXPECT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
    EXPECT_FALSE(device.inbox().HasUnreads(device.Ctx())) << "the review was asked for again";
  }
}

// The server starts the chain with this device's root and answers with an error that says "try
// again": the device is the chain's root and its start is finished, with nothing found to review
// and nothing posted beside the root.
TEST_F(UserActorTest, ARootThatTheServerCarriedOutAndAnsweredAsTransientFinishesTheStart) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.clock = &clock});
  server.ReplaceNextAnswer("user/root",
                           ApiError{503, OrvanedErrorCode::kNone, "unavailable"}.ToAnswer());
  const auto started = Ensure(device, true);
  ASSERT_THAT(started, Succeeds());
  EXPECT_EQ(started.GetResult().second, Provisioned::JUST_PROVISIONED);
  EXPECT_EQ(server.Seqno(carol), 1u);
  EXPECT_EQ(server.CallCount("device/add"), 0u);
  EXPECT_FALSE(device.inbox().HasUnreads(device.Ctx()));
  EXPECT_FALSE(device.inbox().IsStartingChain(device.Ctx()));
  EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}), Succeeds());
}

// A start of the chain that joined the server's and was cut short shows the server's root as to be
// reviewed, as the start will leave it once finished. A review that arrives before the start is
// finished decides nothing about the root, and its link brings no new key that would go to it. One
// that arrives once the start is finished, made on that same showing (the chain has not moved),
// decides the root as the user saw it, whether they reject the thief's device that came later or
// keep every device: it is carried out, and nothing is left to review.
TEST_F(UserActorTest, AReviewMadeWhileAStartIsCutShortDecidesTheFoundDevicesOnlyOnceItIsFinished) {
  const struct {
    const char* uid;
    bool finished_before_the_decision_arrives;
    bool rejects_the_thief;
  } rows[] = {{"carol", false, true}, {"dave", true, true}, {"erin", true, false}};
  for (const auto& [uid, finished_before_the_decision_arrives, rejects_the_thief] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice planted("Planted");
    server.Provision(carol, planted);
    const auto joined = Race(
        device, "device/add", [&] { return Ensure(device, true); },
        [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
    ASSERT_TRUE(joined.IsError());
    TestDevice thief(server, carol, {.name = "Thief", .clock = &clock});
    thief.Provision();
    const auto root_needs_review = [&] {
      const IdentityAndDevices shown = Shown(device);
      const auto root =
          std::ranges::find(shown.devices, planted.id.str(), &BasicUserDeviceInfo::device_id);
      return root != shown.devices.end() && root->needs_review;
    };
    ASSERT_TRUE(root_needs_review()) << "the user decides on a root shown as reviewed";

    ReviewedIdentity decision{.seqno = Shown(device).seqno, .acknowledge_access_loss = true};
    if (rejects_the_thief) decision.to_revoke = {thief.id()};
    const auto rotate = [&] { return device.actor().RotatePUK(device.Ctx(), {}); };
    if (finished_before_the_decision_arrives) {
      ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      ASSERT_THAT(Review(device, decision), Succeeds());
      EXPECT_EQ(
          server.ChainState(carol).find_device_by_id(thief.id(), ShouldAllowRevoked::kYes).active(),
          !rejects_the_thief);
      EXPECT_FALSE(root_needs_review());
      EXPECT_FALSE(device.inbox().HasUnreads(device.Ctx()));
      EXPECT_THAT(rotate(), Succeeds());
      continue;
    }
    EXPECT_THAT(Review(device, decision),
                FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"));
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    const std::string found_key = server.ChainState(carol)
                                      .find_device_by_id(planted.id, ShouldAllowRevoked::kYes)
                                      .keys()
                                      .encryption()
                                      .kid();
    // The thief's device awaits review, so the decision is posted as an approval.
    for (const auto& approval : server.Requests<v1::PostDeviceApproveRequest>("device/approve")) {
      for (const v1::UserKeyBox& box : approval.puk_seed_boxes().boxes()) {
        EXPECT_FALSE(box.receiver_key().kid() == found_key)
            << "a new key generation went to a device that the user had not decided on";
      }
    }
    EXPECT_TRUE(root_needs_review()) << "a decision that the start came after counts for the root";
    EXPECT_THAT(rotate(), FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"));
  }
}

TEST_F(UserActorTest, ADeviceThatDisagreesWithTheChainIsLoggedOut) {
  const auto expect_mismatch = [&](const char* logged) {
    const int earlier = laptop.logouts;
    EXPECT_THAT(Ensure(laptop, true), FailsWith(ErrorCode::kGeneric, "not properly provisioned"));
    EXPECT_GT(laptop.logouts, earlier);
    EXPECT_TRUE(laptop.app().HasLogged(logged));
  };
  const DeviceKeyPtr own_key = laptop.keys().GetDeviceKey();
  laptop.keys().SetDeviceKey(phone.keys().GetDeviceKey());
  expect_mismatch("Device key verification failed");

  laptop.keys().SetDeviceKey(own_key);
  laptop.gctx()->setOVDeviceID(phone.id());
  expect_mismatch("device id mismatch on the sigchain");

  laptop.gctx()->setOVDeviceID(laptop.id());
  server.RevokeDevices(alice, {laptop.id()});
  expect_mismatch("device not listed as active");
}

TEST_F(UserActorTest, APostQuantumDeviceUpgradesAClassicalPerUserKeyWhenItCan) {
  const UserID carol("carol");
  server.AddUser({.uid = carol});
  TestDevice device(server, carol, {.pq = true});
  UserChain chain(carol.str());
  chain.Root(device.identity());
  server.Import(chain);

  server.FailNext("puk/rotate", ApiError::Denied("not now"));
  EXPECT_FALSE(device.Provision()->IsPQC());
  EXPECT_TRUE(device.Provision()->IsPQC());
  const auto part =
      server.Requests<v1::PostPerUserKeyRotateRequest>("puk/rotate").back().puk_pq_part();
  EXPECT_TRUE(part.has_pq_encryption());
  EXPECT_FALSE(part.has_pq_encryption_hash());
}

// The account names as its escrow administrator a user who has not set up a device yet. A new
// member's first device starts its chain, post-quantum as nothing holds it back, and the member's
// next starts, and the identity shown, go on without an administrator.
TEST_F(UserActorTest, AFirstDeviceStartsItsChainWhileTheAdministratorHasNoneYet) {
  server.SetEscrowAdmin("acme", Enroll("carol"));
  TestDevice device(server, Enroll("dave"), {.pq = true, .clock = &clock});
  ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  EXPECT_TRUE(device.LoadLatest()->IsPQC());
  clock.Advance(LoadUserArg::kRecent + std::chrono::minutes(1));
  EXPECT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
  EXPECT_EQ(Shown(device).escrow_admin.id, "");
}

TEST_F(UserActorTest, ShowsFormerAddressesAndWhatIsNewSinceTheLastReview) {
  server.SetEmail(alice, "second@example.com");
  laptop.Review();
  server.SetEmail(alice, "third@example.com");
  server.SetAccount(alice, "globex");

  const IdentityAndDevices shown = Shown(laptop);
  const auto item = [](const char* value, bool unseen) {
    return AllOf(Field(&IdentityItem::value, value), Field(&IdentityItem::unseen, unseen));
  };
  ASSERT_THAT(shown.emails, ElementsAre(item("third@example.com", true)));
  ASSERT_THAT(shown.email_history,
              ElementsAre(item("second@example.com", false), item("alice@example.com", false)));
  EXPECT_EQ(shown.email_history[0].replaced_at, shown.emails[0].added_at);
  EXPECT_EQ(shown.email_history[1].added_at, 0);
  EXPECT_EQ(shown.account_id, "globex");
  EXPECT_TRUE(shown.account_unseen);
  EXPECT_GT(shown.account_joined_at, 0);
}

TEST_F(UserActorTest, AReviewApprovesAllButTheListedDevices) {
  TestDevice intruder(server, alice, {.name = "Intruder", .clock = &clock});
  phone.Provision();
  intruder.Provision();
  EXPECT_TRUE(Shown(laptop).has_unreviewed_devices());
  for (const uint64_t stale : {Seqno() - 1, Seqno() + 1}) {
    EXPECT_THAT(Review(laptop, {.seqno = stale}),
                FailsWith(ErrorCode::kSigchainChangedSinceReview));
  }

  EXPECT_TRUE(Review(laptop, {Seqno(), {intruder.id()}}).GetResultOrRethrow().posted_link);
  EXPECT_FALSE(IsActive(intruder.id()));
  EXPECT_TRUE(phone.LoadLatest()->GetPUKWithSeed(1));
  EXPECT_FALSE(Shown(laptop).has_unreviewed_devices());
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));

  // With nobody waiting, there is nothing to post unless a device is listed.
  EXPECT_FALSE(Review(laptop, {.seqno = Seqno()}).GetResultOrRethrow().posted_link);
  EXPECT_THAT(Review(laptop, {Seqno(), {phone.id(), phone.id()}}),
              FailsWith(ErrorCode::kGeneric, "duplicate device id"));
  EXPECT_THAT(Review(laptop, {Seqno(), {phone.id()}}), Succeeds());
  EXPECT_FALSE(IsActive(phone.id()));
}

TEST_F(UserActorTest, LosingHistoryTakesAnAcknowledgementOfThatVeryWarning) {
  phone.Provision();
  const auto revoke = [&](uint64_t seqno, bool acknowledged) {
    return phone.actor().RevokeDevice(phone.Ctx(), {laptop.id()}, seqno, acknowledged);
  };
  EXPECT_THAT(Review(phone, {Seqno(), {laptop.id()}}), FailsWith(ErrorCode::kAccessLossWarning));

  const auto refused = revoke(0, false);
  ASSERT_THAT(refused, FailsWith(ErrorCode::kAccessLossWarning));
  const AccessLossWarning warning = refused.GetError().warning;
  EXPECT_EQ(warning.access_loss, Shown(phone).current_device.added_at);
  EXPECT_THAT(revoke(warning.seqno - 1, true), FailsWith(ErrorCode::kAccessLossWarning));
  EXPECT_TRUE(IsActive(laptop.id()));

  EXPECT_THAT(revoke(warning.seqno, true), Succeeds());
  EXPECT_FALSE(IsActive(laptop.id()));
  phone.LoadLatest();
  const size_t posts = server.CallCount("device/revoke");
  EXPECT_THAT(revoke(0, false), Succeeds()) << "it is revoked already";
  EXPECT_EQ(server.CallCount("device/revoke"), posts);
}

TEST_F(UserActorTest, ADeviceThatRevokesItselfLogsOut) {
  phone.Provision();
  const auto revoke_self = [&] {
    return phone.actor().RevokeDevice(phone.Ctx(), {phone.id(), laptop.id()}, Seqno(), true);
  };
  // Not while the server keeps the revocation back.
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(revoke_self(), FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show"));
  EXPECT_EQ(phone.logouts, 0);
  EXPECT_TRUE(IsActive(phone.id()));
  // Nor does the laptop, which it revoked with itself, get its next key meanwhile.
  const size_t rotations = server.CallCount("puk/rotate");
  EXPECT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "still shows it active"));
  EXPECT_EQ(server.CallCount("puk/rotate"), rotations);
  EXPECT_THAT(revoke_self(), Succeeds());
  EXPECT_FALSE(IsActive(laptop.id()));
  EXPECT_EQ(phone.logouts, 1);
}

TEST_F(UserActorTest, AReviewThatLosesTheRaceSucceedsOnlyIfTheWinnerDidItsWork) {
  TestDevice tablet(server, alice, {.name = "Tablet", .clock = &clock});
  phone.Provision();
  laptop.Review();
  tablet.Provision();
  const auto review = [&](const DeviceIDs& to_revoke) {
    return [=, this] { return Review(laptop, {Seqno(), to_revoke}); };
  };
  const auto must_revisit = FailsWith(ErrorCode::kSigchainChangedSinceReview, "must revisit");

  // The tablet is first left waiting, and then approved against the laptop's will.
  EXPECT_THAT(Race(laptop, "device/approve", review({}),
                   [&] { phone.actor().RenameDevice(phone.Ctx(), "Mobile"); }),
              must_revisit);
  EXPECT_THAT(Race(laptop, "device/approve", review({tablet.id()}), [&] { phone.Review(); }),
              must_revisit);
  EXPECT_TRUE(IsActive(tablet.id()));

  const auto agreed =
      Race(laptop, "device/revoke", review({tablet.id()}), [&] { phone.Review({tablet.id()}); });
  EXPECT_FALSE(agreed.GetResultOrRethrow().posted_link);
}

// A device that the server added and revoked, or that another device revoked while the user looked
// at it, is done with: rejecting it posts what remains of the review, or only its approval, and the
// prompt goes, so that nothing waits on it.
TEST_F(UserActorTest, RejectingADeviceThatIsRevokedAlreadyFinishesTheReview) {
  TestDevice stranger(server, alice, {.name = "Stranger", .clock = &clock});
  stranger.Provision();
  phone.Provision();
  server.RevokeDevices(alice, {stranger.id()});
  ASSERT_TRUE(Shown(laptop).has_unreviewed_devices());

  EXPECT_THAT(Review(laptop, {Seqno(), {stranger.id(), phone.id()}}), Succeeds());
  EXPECT_FALSE(IsActive(phone.id()));
  EXPECT_THAT(Review(laptop, {Seqno(), {stranger.id()}}), Succeeds());
  EXPECT_FALSE(Shown(laptop).has_unreviewed_devices());
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()), Succeeds());
}

// No signature covers the date that the key server gives a link, so it may date a device that it
// adds before 1970, once, and serve the chain honestly after: the user is still shown that device
// for review, as every other, after a restart too.
TEST_F(UserActorTest, ADeviceThatTheServerDatesBefore1970IsShownForReview) {
  TestDevice intruder(server, alice, {.name = "Intruder", .clock = &clock});
  intruder.Provision();
  server.TamperWithUser(alice, [](auto& result) {
    result.mutable_response()->mutable_user_chain()->rbegin()->mutable_untrusted_ctime()->set_time(
        -1'000'000'000);
  });
  laptop.LoadLatest();
  server.ServeUserHonestly(alice);
  laptop.Restart();
  const ErrorOrResult<IdentityAndDevices> shown =
      laptop.actor().GetIdentityAndDevices(laptop.Ctx(), std::nullopt);
  ASSERT_THAT(shown, Succeeds()) << shown.GetError().printf();
  const auto& devices = shown.GetResult().devices;
  const auto found =
      std::ranges::find(devices, intruder.id().str(), &BasicUserDeviceInfo::device_id);
  ASSERT_NE(found, devices.end());
  EXPECT_TRUE(found->needs_review);
}

// The dates that the user is shown for their address and their account are the key server's word
// too, as a device's: one before 1970 is shown as unknown, 0.
TEST_F(UserActorTest, AnAddressOrAccountThatTheServerDatesBefore1970ShowsNoDate) {
  const auto dated_before_1970 = [&] {
    server.TamperWithUser(alice, [](auto& result) {
      result.mutable_response()
          ->mutable_user_chain()
          ->rbegin()
          ->mutable_untrusted_ctime()
          ->set_time(-1'000'000'000);
    });
    return Shown(laptop);
  };
  server.SetEmail(alice, "second@example.com");
  const IdentityAndDevices address = dated_before_1970();
  ASSERT_EQ(address.emails.size(), 1u);
  EXPECT_EQ(address.emails[0].value, "second@example.com");
  EXPECT_EQ(address.emails[0].added_at, 0) << "a date before 1970 is shown";

  server.SetAccount(alice, "globex");
  const IdentityAndDevices account = dated_before_1970();
  EXPECT_EQ(account.account_id, "globex");
  EXPECT_EQ(account.account_joined_at, 0) << "a date before 1970 is shown";
}

// A key server that answers "done" to a link and keeps it back gains nothing: the action fails with
// 20005, and nothing that the server put on the chain meanwhile is taken as reviewed.
TEST_F(UserActorTest, AnActionIsDoneOnlyWhenTheChainShowsItsLink) {
  TestDevice intruder(server, alice, {.name = "Intruder", .clock = &clock});
  phone.Provision();
  const auto not_shown = FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show");
  const auto still_to_review = [&](const OVDeviceID& id) {
    const IdentityAndDevices shown = Shown(laptop);
    const auto found = std::ranges::find(shown.devices, id.str(), &BasicUserDeviceInfo::device_id);
    return found != shown.devices.end() && found->needs_review;
  };

  // The approval of the phone is answered as taken, and the server adds a device of its own.
  server.AnswerNext("device/approve", {});
  EXPECT_THAT(Race(
                  laptop, "device/approve", [&] { return Review(laptop, {.seqno = 2}); },
                  [&] { intruder.Provision(); }),
              not_shown);
  EXPECT_LT(laptop.inbox().GetMaxSeqnoDismissed(laptop.Ctx()), 3u);
  EXPECT_TRUE(still_to_review(intruder.id()));
  EXPECT_TRUE(still_to_review(phone.id()));
}

TEST_F(UserActorTest, NoNewKeyGoesToADeviceWhoseRevocationTheChainDoesNotShow) {
  phone.Provision();
  laptop.Review();
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));
  // Across a restart, neither the user's rotation nor the one that a load would make up for.
  laptop.Restart();
  const size_t rotations = server.CallCount("puk/rotate");
  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "still shows it active"));
  EXPECT_EQ(server.CallCount("puk/rotate"), rotations);

  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false), Succeeds());
  EXPECT_FALSE(IsActive(phone.id()));
  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}), Succeeds());
}

// The same revocation kept back, and then the laptop's database is lost while its secret store
// stays: the phone, revoked by the user, must still get no new key from the laptop.
TEST_F(UserActorTest,
       NoNewKeyGoesToADeviceWhoseRevocationTheChainDoesNotShowOnceTheDatabaseIsLost) {
  phone.Provision();
  laptop.Review();
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));

  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "still shows it active"));
  EXPECT_EQ(server.ChainState(alice).GetNumPUKs(), held);
  EXPECT_FALSE(phone.LoadLatest()->GetPUKWithSeed(held + 1))
      << "the revoked phone holds the generation that the laptop made after losing its database";
}

// As above, and the secret store cannot be read for a moment after the loss, while the user
// revokes another device: the record that the database then starts must not take the place of the
// secret store's copy, which still holds the phone.
TEST_F(UserActorTest, NoNewKeyGoesToADeviceWhoseRevocationIsKeptBackWhenTheSecretStoreFailsOnce) {
  TestDevice tablet(server, alice, {.name = "Tablet", .clock = &clock});
  phone.Provision();
  tablet.Provision();
  laptop.Review();
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));

  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  laptop.machine.secrets.reads_fail = true;
  (void)laptop.actor().RevokeDevice(laptop.Ctx(), {tablet.id()}, Seqno(), false);
  laptop.machine.secrets.reads_fail = false;

  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "still shows it active"));
  EXPECT_FALSE(phone.LoadLatest()->GetPUKWithSeed(held + 1))
      << "the revoked phone holds a generation that the laptop made after losing its database";
}

// As above, but what the secret store answers for the copy is no record of the library's (a host
// that mixes up or cuts short its entries): that is a copy that cannot be read, not one that holds
// nothing back, and the phone still gets no new key from the laptop.
TEST_F(UserActorTest, NoNewKeyGoesToADeviceWhoseRevocationIsKeptBackWhenTheCopyCannotBeParsed) {
  phone.Provision();
  laptop.Review();
  server.AnswerNext("device/revoke", {});
  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false),
              FailsWith(ErrorCode::kSigchainChangedSinceReview));

  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  StoreEntries::Map entries = laptop.machine.secrets.entries();
  const std::string copy = "device_revocation_pending-" + alice.str() + "-" + laptop.id().str();
  ASSERT_TRUE(entries.contains(copy));
  entries[copy] = {0x0a, 0x20, 0x01};
  laptop.machine.secrets.set_entries(std::move(entries));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  EXPECT_TRUE(laptop.actor().RotatePUK(laptop.Ctx(), {}).IsError());
  EXPECT_FALSE(phone.LoadLatest()->GetPUKWithSeed(held + 1))
      << "the revoked phone holds a generation that the laptop made after losing its database";
  // A review, which decides on every device, is the way on.
  laptop.Review({phone.id()});
  EXPECT_FALSE(IsActive(phone.id()));
}

// The laptop's database is lost, and its secret store cannot be read for a while after; meanwhile
// the phone is lost. A review of the devices decides on each of them itself, whatever the secret
// store's copy of kept-back revocations holds, so it revokes the phone then rather than fail until
// the secret store can be read again.
TEST_F(UserActorTest,
       AReviewRevokesALostDeviceWhileTheSecretStoreCannotBeReadAfterTheDatabaseIsLost) {
  phone.Provision();
  laptop.Review();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  const uint32_t held = server.ChainState(alice).GetNumPUKs();
  laptop.machine.secrets.reads_fail = true;
  try {
    laptop.Review({phone.id()});
  } catch (const std::exception& failed) {
    ADD_FAILURE() << "the review failed: " << failed.what();
  }
  EXPECT_FALSE(IsActive(phone.id())) << "the lost phone stays on the chain";
  EXPECT_GT(server.ChainState(alice).GetNumPUKs(), held);
}

// The rule holds for the actions that change the user's keys and settings too: a rotation or a
// lockdown that the server answers as taken and keeps back is not reported as made, and one that
// it took and answered with an error is.
TEST_F(UserActorTest, AKeyOrSettingChangeIsDoneOnlyWhenTheChainShowsItsLink) {
  NewBackupKey(laptop);
  const std::pair<const char*, std::function<Status()>> actions[] = {
      {"puk/rotate", [&] { return laptop.actor().RotatePUK(laptop.Ctx(), {}); }},
      {"user/setLockdown", [&] { return laptop.actor().SetLockdownMode(laptop.Ctx(), true); }},
  };
  for (const auto& [path, act] : actions) {
    SCOPED_TRACE(path);
    const uint64_t before = Seqno();
    server.AnswerNext(path, {});
    EXPECT_THAT(act(), FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show"));
    EXPECT_EQ(Seqno(), before);
    server.ReplaceNextAnswer(path, ApiError::BadRequest("lost").ToAnswer());
    EXPECT_THAT(act(), Succeeds());
    EXPECT_EQ(Seqno(), before + 1);
  }
  EXPECT_TRUE(laptop.LoadLatest()->IsLockdownEnabled());
}

// An honest server refuses the laptop's revocation of the tablet because the phone's approval of it
// came first. The user looks again and keeps the tablet: the laptop must not be left unable to
// make a new key, nor to revoke another device, for as long as the tablet stays.
TEST_F(UserActorTest, ARevocationThatLostTheRaceDoesNotBlockLaterKeys) {
  TestDevice tablet(server, alice, {.name = "Tablet", .clock = &clock});
  phone.Provision();
  laptop.Review();
  tablet.Provision();
  EXPECT_THAT(Race(
                  laptop, "device/approve",
                  [&] {
                    return Review(laptop, {Seqno(), {tablet.id()}});
                  },
                  [&] { phone.Review(); }),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "must revisit"));
  ASSERT_TRUE(IsActive(tablet.id()));
  EXPECT_THAT(Review(laptop, {.seqno = Seqno()}), Succeeds());

  EXPECT_THAT(laptop.actor().RotatePUK(laptop.Ctx(), {}), Succeeds());
  EXPECT_THAT(laptop.actor().RevokeDevice(laptop.Ctx(), {phone.id()}, Seqno(), false), Succeeds());
  EXPECT_FALSE(IsActive(phone.id()));
}

// The server carries out each of these, and answers 503: the client's retries must not repeat it.
TEST_F(UserActorTest, AnActionThatTheServerCarriedOutIsNotRepeated) {
  server.ReplaceNextAnswer("device/add",
                           ApiError{503, OrvanedErrorCode::kUnparsed, "busy"}.ToAnswer());
  EXPECT_EQ(Ensure(phone, false).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  EXPECT_TRUE(IsActive(phone.id()));
  EXPECT_FALSE(phone.inbox().HasUnreads(phone.Ctx()));

  // A review whose approval was carried out is not refused as stale when the client sends it again.
  server.ReplaceNextAnswer("device/approve",
                           ApiError{503, OrvanedErrorCode::kUnparsed, "busy"}.ToAnswer());
  EXPECT_TRUE(Review(laptop, {.seqno = Seqno()}).GetResultOrRethrow().posted_link);
  EXPECT_FALSE(Shown(laptop).has_unreviewed_devices());

  const uint64_t before = Seqno();
  server.ReplaceNextAnswer("device/rename",
                           ApiError{503, OrvanedErrorCode::kUnparsed, "busy"}.ToAnswer());
  EXPECT_THAT(phone.actor().RenameDevice(phone.Ctx(), "Desk"), Succeeds());
  EXPECT_EQ(Seqno(), before + 1);
  const BasicUserDeviceInfo renamed = Shown(phone).current_device;
  EXPECT_EQ(User::FormatDeviceName(renamed.name, renamed.name_version), "Desk");
}

TEST_F(UserActorTest, ARenameFollowsTheLinkThatOvertookItButNotARefusal) {
  const auto rename = [&] { return laptop.actor().RenameDevice(laptop.Ctx(), "Phone"); };
  EXPECT_THAT(Race(laptop, "device/rename", rename, [&] { phone.Provision(); }), Succeeds());
  const BasicUserDeviceInfo renamed = Shown(laptop).current_device;
  EXPECT_EQ(User::FormatDeviceName(renamed.name, renamed.name_version), "Phone (2)");

  v1::PostDeviceRenameResponse refusal;
  refusal.mutable_error()->set_code(7);
  server.AnswerNext("device/rename", {.body = refusal.SerializeAsString()});
  EXPECT_THAT(laptop.actor().RenameDevice(laptop.Ctx(), "Tablet"),
              FailsWith(ErrorCode::kGeneric, "received error from server: 7"));
}

TEST_F(UserActorTest, ABackupKeyRecoversWhatALostDeviceCouldRead) {
  const std::string text = NewBackupKey(laptop).backup_key;
  phone.Provision();
  EXPECT_FALSE(phone.LoadLatest()->GetPUKWithSeed(1));
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()),
              FailsWith(ErrorCode::kReviewRequired));

  IUserActor& actor = phone.actor();
  const auto shown = actor.GetDevicesToReviewForBackupKey(phone.Ctx(), text).GetResultOrRethrow();
  EXPECT_THAT(shown.devices, ElementsAre(Field(&BasicUserDeviceInfo::name, "Phone")));
  EXPECT_EQ(shown.identity_and_devices.current_device.device_type, DeviceType::BACKUP_KEY);

  const auto recover = [&](uint64_t seqno) {
    return actor.ReviewFromBackupKey(phone.Ctx(), text, seqno, {laptop.id()},
                                     /*acknowledged=*/false, /*require_reviewed=*/true);
  };
  EXPECT_THAT(recover(shown.seqno - 1), FailsWith(ErrorCode::kSigchainChangedSinceReview));
  server.AnswerNext("device/approve", {});
  EXPECT_THAT(recover(shown.seqno),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show it"));
  EXPECT_FALSE(phone.LoadLatest()->GetPUKWithSeed(1));
  EXPECT_THAT(recover(shown.seqno), Succeeds());
  EXPECT_TRUE(phone.LoadLatest()->GetPUKWithSeed(1));
  EXPECT_FALSE(IsActive(laptop.id()));
}

// The lost laptop is revoked already, by the server or another device: rejecting it again is no
// reason for the recovery to fail, nor to have the host ask for another backup key.
TEST_F(UserActorTest, ABackupKeyRecoversAlsoWhenTheLostDeviceIsRevokedAlready) {
  const std::string text = NewBackupKey(laptop).backup_key;
  phone.Provision();
  server.RevokeDevices(alice, {laptop.id()});
  phone.Review();
  EXPECT_THAT(phone.actor().ReviewFromBackupKey(phone.Ctx(), text, Seqno(), {laptop.id()},
                                                /*acknowledged=*/false, /*require_reviewed=*/true),
              Succeeds());
  EXPECT_TRUE(phone.LoadLatest()->GetPUKWithSeed(1));
}

// The server keeps back the backup key's own boxes while the chain is read as the key. The key can
// hand on only what it opened, and an approval is made once: whether the review waits for the
// boxes or goes ahead, the phone it approves ends up able to read what the key could.
TEST_F(UserActorTest, ABackupKeyWhoseBoxesTheServerKeepsBackStillRecoversWhatItCouldRead) {
  const GenerateBackupKeyResult backup = NewBackupKey(laptop);
  phone.Provision();
  const std::string key_box_receiver =
      laptop.LoadLatest()
          ->FindBackupKeyDevice(BackupKeyData::ParseSigningKID(backup.backup_key, alice,
                                                               laptop.LoadLatest()->GetCloudID()))
          .keys()
          .encryption()
          .kid();
  std::atomic<bool> keep_back = true;
  server.TamperWithUser(alice, [&](v1::SigchainBatchResult& result) {
    if (!keep_back) return;
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    google::protobuf::RepeatedPtrField<v1::UserKeyBox> kept;
    for (v1::UserKeyBox& box : boxes) {
      if (box.receiver_key().kid() != key_box_receiver) *kept.Add() = std::move(box);
    }
    boxes.Swap(&kept);
  });
  const auto recover = [&] {
    return phone.actor().ReviewFromBackupKey(phone.Ctx(), backup.backup_key, Seqno(), {},
                                             /*acknowledged=*/false, /*require_reviewed=*/true);
  };

  const auto first = recover();
  keep_back = false;
  if (first.IsError()) EXPECT_THAT(recover(), Succeeds());
  EXPECT_TRUE(phone.LoadLatest()->GetPUKWithSeed(1))
      << "the phone was approved without the key's history"
      << (first.IsError() ? "" : ", and the review said it was done");
}

// The key server keeps back the laptop's box of the key that the phone made. The laptop's approval
// of the tablet is made once, and would hand on no more history later: it fails as transient and
// posts nothing, and once the box comes it goes out and the tablet reads that key too.
TEST_F(UserActorTest, AnApprovalWaitsForABoxThatTheServerKeepsBack) {
  phone.Provision();
  laptop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t withheld = phone.LoadLatest()->GetCurrentPUKGeneration();
  std::atomic<int> kept_back = 0;
  server.TamperWithUser(alice, [withheld, &kept_back](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    google::protobuf::RepeatedPtrField<v1::UserKeyBox> sent;
    for (v1::UserKeyBox& box : boxes) {
      if (box.ad().g().value() != withheld) *sent.Add() = std::move(box);
    }
    kept_back += boxes.size() - sent.size();
    boxes.Swap(&sent);
  });
  TestDevice tablet(server, alice, {.name = "Tablet", .clock = &clock});
  tablet.Provision();
  const uint64_t before = Seqno();

  EXPECT_THAT(Review(laptop, {.seqno = before}),
              FailsWith(ErrorCode::kTransient, StrCat("missing PUK gen=", withheld)));
  EXPECT_EQ(Seqno(), before);
  EXPECT_GT(kept_back, 0);
  server.ServeUserHonestly(alice);
  ASSERT_THAT(Review(laptop, {.seqno = before}), Succeeds());
  EXPECT_GT(Seqno(), before);
  EXPECT_TRUE(tablet.LoadLatest()->GetPUKWithSeed(withheld));
}

// The server answers "done" to the backup key's link and keeps it back, and may add a device of its
// own under the id that the link gave the key: the text would recover nothing, so it is not handed
// out, and the server's device holds no key that the user was handed, and still wants a review.
TEST_F(UserActorTest, ABackupKeyIsHandedOutOnlyWhenTheChainShowsItsOwnLink) {
  for (const bool impostor_takes_its_id : {false, true}) {
    SCOPED_TRACE(impostor_takes_its_id ? "an impostor takes its id" : "kept back");
    TestDevice impostor(server, alice, {.name = "Impostor", .clock = &clock});
    const size_t devices = laptop.LoadLatest()->GetAllDevices().size();
    server.AnswerNext("device/addAndApprove", {});
    laptop.app().web.Inject(WebLink::Fault::kHoldAnswer, "device/addAndApprove");
    Job job([&] { return laptop.actor().GenerateBackupKey(laptop.Ctx()); });
    PumpUntil([&] { return laptop.app().web.held() == 1; });
    if (impostor_takes_its_id) {
      const auto posted =
          server.Requests<v1::PostDeviceAddAndApproveRequest>("device/addAndApprove").back();
      impostor.gctx()->setOVDeviceID(FromProto(posted.device_add_and_approve_link().device_id()));
      impostor.Provision();
    }
    laptop.app().web.Release();

    EXPECT_THAT(job.Get(), FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show"));
    const UserPtr user = laptop.LoadLatest();
    EXPECT_FALSE(user->HasActiveBackupKey());
    EXPECT_EQ(user->GetAllDevices().size(), devices + (impostor_takes_its_id ? 1 : 0));
    EXPECT_EQ(laptop.inbox().HasDeviceReviewUnread(laptop.Ctx()), impostor_takes_its_id);
    EXPECT_EQ(Shown(laptop).has_unreviewed_devices(), impostor_takes_its_id);
  }
}

// No signature covers the list of a link's signatures as such: the key server may add one of a role
// that no check asks for, or hand the signatures out in another order. The link's hash changes, but
// the chain carries the very change that this device signed. The action is done, and reported so:
// reported as failed, the user would make it again (a second rotation, a second backup key whose
// text the first attempt never showed).
TEST_F(UserActorTest, AnActionIsDoneOnceTheChainCarriesItsLinkWhateverSignaturesTheServerServes) {
  const auto add_unrequired = [](v1::LinkSignatures& signatures) {
    v1::LinkSignature& extra = *signatures.add_signatures();
    extra.mutable_sig_type()->set_value(77);
    extra.mutable_sig()->set_sig(std::string(64, '\x01'));
  };
  const auto reorder = [](v1::LinkSignatures& signatures) {
    auto& list = *signatures.mutable_signatures();
    std::reverse(list.begin(), list.end());
  };
  enum class Action { kRotatePUK, kBackupKey, kRevokeByReview, kLockdown };
  const struct {
    const char* uid;
    Action action;
    std::function<void(v1::LinkSignatures&)> served;
    const char* answer_lost_on = nullptr;  // The post whose answer is an error, if any.
  } rows[] = {{"carol", Action::kRotatePUK, add_unrequired},
              {"dave", Action::kBackupKey, add_unrequired},
              {"erin", Action::kBackupKey, reorder},
              {"frank", Action::kRevokeByReview, add_unrequired},
              {"grace", Action::kLockdown, add_unrequired},
              {"heidi", Action::kRotatePUK, add_unrequired, "puk/rotate"},
              {"ivan", Action::kBackupKey, reorder, "device/addAndApprove"}};
  for (const auto& [uid, action, served, answer_lost_on] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock}), other(server, carol, {.name = "Other"});
    device.Provision();
    other.Provision();
    device.Review();
    // Lockdown wants a backup key in hand.
    if (action == Action::kLockdown) NewBackupKey(device);
    const uint64_t own = server.Seqno(carol) + 1;
    server.TamperWithUser(carol, [own, served](v1::SigchainBatchResult& result) {
      for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
        if (link.outer().seqno().seqno() == own) served(*link.mutable_link_signatures());
      }
    });
    const uint32_t generation = device.LoadLatest()->GetCurrentPUKGeneration();
    if (answer_lost_on) {
      server.ReplaceNextAnswer(answer_lost_on, ApiError::BadRequest("lost").ToAnswer());
    }
    switch (action) {
      case Action::kRotatePUK:
        EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}), Succeeds());
        EXPECT_GT(device.LoadLatest()->GetCurrentPUKGeneration(), generation);
        break;
      case Action::kBackupKey: {
        const ErrorOrResult<GenerateBackupKeyResult> backup =
            device.actor().GenerateBackupKey(device.Ctx());
        EXPECT_THAT(backup, Succeeds()) << "the key's device is on the chain, and its text is lost";
        EXPECT_TRUE(device.LoadLatest()->HasActiveBackupKey());
        break;
      }
      case Action::kRevokeByReview:
        EXPECT_THAT(Review(device, {.seqno = server.Seqno(carol),
                                    .to_revoke = {other.id()},
                                    .acknowledge_access_loss = true}),
                    Succeeds());
        EXPECT_FALSE(device.LoadLatest()
                         ->FindDeviceEntryByID(other.id(), ShouldAllowRevoked::kYes)
                         ->active());
        break;
      case Action::kLockdown:
        EXPECT_THAT(device.actor().SetLockdownMode(device.Ctx(), true), Succeeds());
        EXPECT_TRUE(device.LoadLatest()->IsLockdownEnabled());
        break;
    }
    EXPECT_EQ(server.Seqno(carol), own) << "the change was posted again";
    server.ServeUserHonestly(carol);
  }
}

TEST_F(UserActorTest, ABackupKeyThatIsOnTheChainIsHandedOutWhateverFailsNext) {
  server.BeforeCall("device/addAndApprove", [&](const ApiCall&) {
    server.FailNext("sigchainBatch", ApiError::Denied("out of order"));
  });
  const GenerateBackupKeyResult result = NewBackupKey(laptop);
  EXPECT_TRUE(laptop.app().HasLogged("out of order"));

  const UserPtr user = laptop.LoadLatest();
  BasicUserDeviceInfo on_chain = user->ToBasicUserDeviceInfo(
      user->find_device_by_signing_kid(
          BackupKeyData::ParseSigningKID(result.backup_key, alice, user->GetCloudID()),
          ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo),
      std::nullopt);
  EXPECT_EQ(result.device, on_chain);
}

TEST_F(UserActorTest, ABackupKeyWhosePostSeemedToFailIsHandedOutIfItReachedTheChain) {
  // The server takes the link, and refuses the client's second try of it as stale.
  laptop.app().web.Inject(WebLink::Fault::kLoseAnswer, "device/addAndApprove");
  const GenerateBackupKeyResult result = NewBackupKey(laptop);
  const UserPtr user = laptop.LoadLatest();
  const User::Device& on_chain = user->FindBackupKeyDevice(
      BackupKeyData::ParseSigningKID(result.backup_key, alice, user->GetCloudID()));
  EXPECT_EQ(on_chain.device_id().device_id(), result.device.device_id);
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));

  // One that the server refused leaves nothing behind.
  server.FailNext("device/addAndApprove", ApiError::Denied("not now"));
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()), FailsWith(ErrorCode::kGeneric));
  EXPECT_EQ(laptop.LoadLatest()->GetAllDevices().size(), user->GetAllDevices().size());
}

TEST_F(UserActorTest, ATextOfNoBackupKeyIsNoBackupKeyAndARevokedOneIsInactive) {
  const GenerateBackupKeyResult revoked = NewBackupKey(laptop);
  EXPECT_THAT(Review(laptop, {Seqno(), {OVDeviceID(revoked.device.device_id)}}), Succeeds());
  // As a text with two wrong characters may read: well-formed, but the key of no device.
  const std::string unknown =
      BackupKeyData::KeyGen(alice, laptop.LoadLatest()->GetCloudID(), false).key_text;

  // A revoked key's text is no mistyping, and retyping it would not help.
  const std::pair<std::string, ErrorCode::Value> cases[] = {
      {revoked.backup_key, ErrorCode::kDeviceInactive}, {unknown, ErrorCode::kInvalidBackupKey}};
  for (const auto& [text, code] : cases) {
    EXPECT_THAT(laptop.actor().GetDevicesToReviewForBackupKey(laptop.Ctx(), text), FailsWith(code));
    EXPECT_THAT(laptop.actor().ReviewFromBackupKey(laptop.Ctx(), text, Seqno(), {}, false, false),
                FailsWith(code));
  }
}

TEST_F(UserActorTest, LockdownTakesABackupKeyAndKeepsNewDevicesFromTheKeys) {
  const auto lock_down = [&](bool on) { return laptop.actor().SetLockdownMode(laptop.Ctx(), on); };
  EXPECT_THAT(lock_down(false), FailsWith(ErrorCode::kGeneric, "already in"));
  EXPECT_THAT(lock_down(true), FailsWith(ErrorCode::kBackupKeyRequired));
  NewBackupKey(laptop);
  EXPECT_THAT(lock_down(true), Succeeds());

  EXPECT_FALSE(phone.Provision()->GetLatestPUKWithSeed(/*allow_stranded=*/false));
  EXPECT_THAT(lock_down(false), FailsWith(ErrorCode::kUnapprovedDevices));
  laptop.Review();
  EXPECT_TRUE(phone.LoadLatest()->GetLatestPUKWithSeed(/*allow_stranded=*/false));
  EXPECT_THAT(lock_down(false), Succeeds());
}

// The server keeps a backup key's link back, so its text is never shown, and puts it on the chain
// later: a key that nobody holds is not the backup key that lockdown asks for.
TEST_F(UserActorTest, ABackupKeyWhoseTextWasNeverShownDoesNotAllowLockdown) {
  server.AnswerNext("device/addAndApprove", {});
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show its device"));
  const auto withheld =
      server.Requests<v1::PostDeviceAddAndApproveRequest>("device/addAndApprove").back();
  ASSERT_FALSE(
      laptop.gctx()->GetOVClient()->PostDeviceAddAndApprove(laptop.Ctx(), withheld).has_error());
  EXPECT_TRUE(laptop.LoadLatest()->HasActiveBackupKey());

  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true),
              FailsWith(ErrorCode::kBackupKeyRequired));
  // Nor once the laptop's database is lost while its secret store stays, also where the secret
  // store cannot be read for a moment then.
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  laptop.machine.secrets.reads_fail = true;
  EXPECT_TRUE(laptop.actor().SetLockdownMode(laptop.Ctx(), true).IsError());
  laptop.machine.secrets.reads_fail = false;
  EXPECT_FALSE(laptop.LoadLatest()->IsLockdownEnabled());
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true),
              FailsWith(ErrorCode::kBackupKeyRequired));
  NewBackupKey(laptop);
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true), Succeeds());
}

// As above, and the laptop's database holds the record of that key in a form that this build does
// not read (a later build wrote it, behind another version byte). The key must still not pass for
// one that the user holds; a key made and shown afterwards counts, also once the database is lost
// while the secret store keeps the copy, and the first key still does not.
TEST_F(UserActorTest, ABackupKeyRecordThatThisBuildCannotReadDoesNotAllowLockdown) {
  const OVDeviceID unshown = BackupKeyShownOnlyLater();
  const localstorage::Permanent db(laptop.gctx());
  Bytes stored;
  ASSERT_TRUE(db.Get(laptop.Ctx(), UnshownBackupKeysRecord(), &stored));
  stored.front() = 0x02;
  db.Set(laptop.Ctx(), UnshownBackupKeysRecord(), stored);
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true),
              FailsWith(ErrorCode::kBackupKeyRequired));

  const OVDeviceID shown(NewBackupKey(laptop).device.device_id);
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  const AbandonedBackupKeys abandoned(laptop.gctx());
  EXPECT_TRUE(abandoned.Contains(laptop.Ctx(), unshown));
  EXPECT_FALSE(abandoned.Contains(laptop.Ctx(), shown));
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true), Succeeds());
}

// The same key, and the laptop's database is lost while the secret store's copy of the record is
// in a form that this build does not read: the key does not count, and the user is not kept from
// making one that does.
TEST_F(UserActorTest, ABackupKeyCopyThatThisBuildCannotReadDoesNotAllowLockdownNorBlockANewKey) {
  BackupKeyShownOnlyLater();
  laptop.RestartWithoutDatabase(laptop.inbox().SerializeForSecretStore(laptop.Ctx()));
  StoreEntries::Map entries = laptop.machine.secrets.entries();
  ASSERT_TRUE(entries.contains(UnshownBackupKeysRecord()));
  entries[UnshownBackupKeysRecord()].front() = 0x02;
  laptop.machine.secrets.set_entries(std::move(entries));
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true),
              FailsWith(ErrorCode::kBackupKeyRequired));
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()), Succeeds());
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true), Succeeds());
}

// The server takes the link, and then the chain cannot be loaded to see it: the text is never
// handed out, so the key that reaches the chain is nobody's either.
TEST_F(UserActorTest, ABackupKeyWhoseTextWasLostOnTheWayDoesNotAllowLockdown) {
  server.BeforeCall("device/addAndApprove", [&](const ApiCall&) {
    server.FailNext("sigchainBatch", ApiError::Denied("out of order"), 2);
  });
  EXPECT_THAT(laptop.actor().GenerateBackupKey(laptop.Ctx()), FailsWith(ErrorCode::kGeneric));
  server.BeforeCall("device/addAndApprove", [](const ApiCall&) {});
  EXPECT_TRUE(laptop.LoadLatest()->HasActiveBackupKey());
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true),
              FailsWith(ErrorCode::kBackupKeyRequired));

  // One that is handed out counts, also after a restart.
  NewBackupKey(laptop);
  laptop.Restart();
  EXPECT_THAT(laptop.actor().SetLockdownMode(laptop.Ctx(), true), Succeeds());
}

TEST_F(UserActorTest, GroupKeysAreBoxedForEveryUserWhoCanBeLoaded) {
  const PGK key(1, /*is_pq=*/false);
  v1::PerGroupKeySeedBoxes boxes;
  const auto boxed =
      PGKBoxer(laptop.gctx())
          .box_for_users(laptop.Ctx(), *laptop.LoadLatest()->GetPUKWithSeed(1),
                         {Enroll("without a chain"), bob}, {key}, boxes, /*classical_only=*/false);

  ASSERT_EQ(boxed.size(), 1);
  EXPECT_EQ(boxed[0].user_tail_hash().hash(), bob_chain.state().GetTailHash().hash());
  ASSERT_EQ(boxes.boxes_size(), 1);
  EXPECT_EQ(
      PGK::UnboxFromMember(boxes.boxes(0), *bob_chain.state().GetPUKWithSeed(1)).SerializeSecret(),
      key.SerializeSecret());
}

// What the device shows while a start that joined the server's chain is cut short is what the user
// decides on: the found device is shown as one to review then too, so that a review made on that
// showing and carried out after the start has brought the device back decides it knowingly.
TEST_F(UserActorTest, AFoundDeviceIsShownForReviewAlsoWhileItsStartIsCutShort) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.clock = &clock});
  const ChainDevice planted("Planted");
  server.Provision(carol, planted);
  const auto joined = Race(
      device, "device/add", [&] { return Ensure(device, true); },
      [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
  ASSERT_TRUE(joined.IsError());

  const IdentityAndDevices shown = Shown(device);
  const auto found =
      std::ranges::find(shown.devices, planted.id.str(), &BasicUserDeviceInfo::device_id);
  ASSERT_NE(found, shown.devices.end());
  EXPECT_TRUE(found->needs_review) << "the found device is shown as reviewed";
  EXPECT_TRUE(shown.has_unreviewed_devices());
}

// The device set out to start its chain and joined the server's. Its database is lost before the
// user has reviewed what it found there: the found device is still to be reviewed, and gets no new
// key until then, whatever the secret store kept of the inbox: nothing, the counters as they stand
// now, or the highest saved (those of the dismissal up to the device's own link). Also where the
// start was cut short before it brought the found device back, and where the first load after the
// loss stops short of the device's own link: the server serves the chain cut short there, or the
// load fails on the page after the root; the whole chain comes after it.
TEST_F(UserActorTest, AFoundDeviceStaysToBeReviewedOnceTheDatabaseIsLost) {
  const auto counters = [](uint64_t seen, uint64_t dismissed) {
    client::SecretStoreSigchainInboxState state;
    state.set_max_seqno_seen(seen);
    state.set_max_seqno_dismissed(dismissed);
    return state;
  };
  enum class Saved { kNothing, kAsTheyStand, kHighest };
  enum class FirstLoad { kWhole, kCutShort, kFailedAfterTheRoot };
  const struct {
    const char* uid;
    Saved saved;
    bool cut_short;
    FirstLoad first_load = FirstLoad::kWhole;
  } rows[] = {{"carol", Saved::kNothing, false},
              {"dave", Saved::kAsTheyStand, false},
              {"erin", Saved::kHighest, false},
              {"frank", Saved::kAsTheyStand, true},
              {"grace", Saved::kAsTheyStand, false, FirstLoad::kCutShort},
              {"heidi", Saved::kAsTheyStand, false, FirstLoad::kFailedAfterTheRoot}};
  for (const auto& [uid, saved, cut_short, first_load] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice planted("Planted");
    if (cut_short) {
      // The join is on the chain, and the reload after it fails.
      server.Provision(carol, planted);
      const auto joined = Race(
          device, "device/add", [&] { return Ensure(device, true); },
          [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
      ASSERT_TRUE(joined.IsError());
    } else {
      const auto joined = Race(
          device, "user/root", [&] { return Ensure(device, true); },
          [&] { server.Provision(carol, planted); });
      ASSERT_EQ(joined.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      ASSERT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    }
    ASSERT_EQ(server.Seqno(carol), 2);

    std::optional<client::SecretStoreSigchainInboxState> kept;
    if (saved == Saved::kAsTheyStand) kept = device.inbox().SerializeForSecretStore(device.Ctx());
    if (saved == Saved::kHighest) kept = counters(2, 2);
    const KeyServer::Snapshot whole = server.Save();
    if (first_load == FirstLoad::kCutShort) server.RollBack(ChainType::USER, carol.str(), 1);
    if (first_load == FirstLoad::kFailedAfterTheRoot) {
      server.SetPageSize(1);
      server.TamperWithUser(carol, [](v1::SigchainBatchResult& result) {
        for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
          if (sigchain_utils::claimed_type(link.outer()) == LinkType::USER_ROOT) continue;
          for (auto& signature : *link.mutable_link_signatures()->mutable_signatures()) {
            signature.mutable_sig()->mutable_sig()->front() ^= 1;
          }
        }
      });
    }
    device.RestartWithoutDatabase(kept);
    if (first_load != FirstLoad::kWhole) {
      // Whether the load is refused or taken, the whole chain follows.
      BatchLoadUserArgs first;
      first.Add(LoadUserArg(device.uid()).SetForceLatest());
      device.loader().LoadUserBatch(device.Ctx(), first);
      server.ServeUserHonestly(carol);
      server.SetPageSize(1000);
      server.Restore(whole);
    }
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
    ExpectHeldForReview(device, planted);
  }
}

// The device joined the chain that it found as it set out to start it, and its database is lost.
// As it signs in again, the server serves the chain without the device's own link, so that the
// device takes itself for a new one asking to join (or, where the host asks it to start the chain,
// for one that finds a chain), and then refuses that join's post; the device may restart before
// the whole chain is back. Once it is, it still shows how the device came on it: the found device
// stays to be reviewed.
TEST_F(UserActorTest, AFoundDeviceStaysToBeReviewedWhenTheServerHidesTheOwnLinkFromASignIn) {
  const struct {
    const char* uid;
    bool allow_root;
    bool restarted;
    Provisioned once_whole;
  } rows[] = {{"carol", false, false, Provisioned::ALREADY_PROVISIONED},
              {"dave", false, true, Provisioned::ALREADY_PROVISIONED},
              {"erin", true, false, Provisioned::JUST_PROVISIONED}};
  for (const auto& [uid, allow_root, restarted, once_whole] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice planted("Planted");
    const auto joined = Race(
        device, "user/root", [&] { return Ensure(device, true); },
        [&] { server.Provision(carol, planted); });
    ASSERT_EQ(joined.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    ASSERT_EQ(server.Seqno(carol), 2);
    const client::SecretStoreSigchainInboxState kept =
        device.inbox().SerializeForSecretStore(device.Ctx());

    const KeyServer::Snapshot whole = server.Save();
    server.RollBack(ChainType::USER, carol.str(), 1);
    device.RestartWithoutDatabase(kept);
    server.FailNext("device/add", ApiError::BadRequest("busy"));
    EXPECT_TRUE(Ensure(device, allow_root).IsError());
    if (restarted) device.Restart(kept);
    server.Restore(whole);
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, once_whole);
    ExpectHeldForReview(device, planted);
  }
}

// As above, but the server takes the new join on the chain it cut back instead of refusing it, and
// from then on serves that chain: the device's earlier link is gone for good, and the only link of
// its own there is one that it sent. The found device was never the user's choice all the same:
// the counters kept from before the loss show that the device had been on the chain, and it stays
// to be reviewed. Also where the first post is refused and the device restarts, with the database
// that it has written since the loss, before the post that the server takes.
TEST_F(UserActorTest, AFoundDeviceStaysToBeReviewedWhenTheServerTakesTheJoinThatItsHidingCaused) {
  const struct {
    const char* uid;
    bool restarted;
  } rows[] = {{"carol", false}, {"dave", true}};
  for (const auto& [uid, restarted] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice planted("Planted");
    const auto joined = Race(
        device, "user/root", [&] { return Ensure(device, true); },
        [&] { server.Provision(carol, planted); });
    ASSERT_EQ(joined.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    ASSERT_EQ(server.Seqno(carol), 2);
    ASSERT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
    const client::SecretStoreSigchainInboxState kept =
        device.inbox().SerializeForSecretStore(device.Ctx());

    server.RollBack(ChainType::USER, carol.str(), 1);
    device.RestartWithoutDatabase(kept);
    if (restarted) {
      server.FailNext("device/add", ApiError::BadRequest("busy"));
      EXPECT_TRUE(Ensure(device, false).IsError());
      device.Restart(kept);
    }
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    ASSERT_EQ(server.Seqno(carol), 2);
    device.LoadLatest();
    ExpectHeldForReview(device, planted);
  }
}

// A new device that asks to join the user's chain takes the devices there as the user's own: it is
// not asked to review them, and makes keys for them at once. Also where the server took the join
// and answered with an error, and the device restarted before any load showed it the join; and
// where the device starts without its database, the secret store keeping counters that show no
// link seen, as a device new to the chain has.
TEST_F(UserActorTest, ADeviceThatJoinsByRequestIsNotAskedToReviewTheDevicesBeforeIt) {
  const struct {
    const char* uid;
    bool answer_lost;
    bool kept_at_zero = false;
  } rows[] = {{"carol", false}, {"dave", true}, {"erin", false, true}};
  for (const auto& [uid, answer_lost, kept_at_zero] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    const ChainDevice earlier("Earlier");
    server.Provision(carol, earlier);
    TestDevice device(server, carol, {.clock = &clock});
    if (kept_at_zero) device.RestartWithoutDatabase(client::SecretStoreSigchainInboxState());
    if (answer_lost) {
      server.ReplaceNextAnswer("device/add", ApiError::BadRequest("lost").ToAnswer());
      const auto joined = Race(
          device, "device/add", [&] { return Ensure(device, false); },
          [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
      ASSERT_TRUE(joined.IsError());
      ASSERT_TRUE(server.ChainState(carol).find_device_by_id_optional(device.id(),
                                                                      ShouldAllowRevoked::kNo));
      device.Restart();
      ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second,
                Provisioned::ALREADY_PROVISIONED);
    } else {
      ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    }
    device.LoadLatest();
    ExpectNothingHeldBack(device, earlier);
  }
}

// The device joined the chain that it found as it set out to start it, and its inbox's record is
// gone while the user it stored stays (the record's write failed where the user's did not): no load
// goes past the device's own link again, and none shows how the device came on the chain. The found
// device stays to be reviewed and gets no new key until the user reviews it, whatever the secret
// store kept; a review that posts no link settles it.
TEST_F(UserActorTest, AFoundDeviceStaysToBeReviewedWhenOnlyTheInboxRecordIsLost) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.clock = &clock});
  const ChainDevice planted("Planted");
  const auto joined = Race(
      device, "user/root", [&] { return Ensure(device, true); },
      [&] { server.Provision(carol, planted); });
  ASSERT_EQ(joined.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  localstorage::Permanent(device.gctx())
      .Delete(device.Ctx(), StrCat("si_", carol, "-", device.id().str()));
  // The secret store holds the counters of a dismissal up to the device's own link.
  client::SecretStoreSigchainInboxState saved;
  saved.set_max_seqno_seen(2);
  saved.set_max_seqno_dismissed(2);
  device.Restart(saved);
  ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);

  const auto planted_shown = [&] {
    const IdentityAndDevices shown = Shown(device);
    const auto found =
        std::ranges::find(shown.devices, planted.id.str(), &BasicUserDeviceInfo::device_id);
    EXPECT_NE(found, shown.devices.end());
    return found == shown.devices.end() ? BasicUserDeviceInfo() : *found;
  };
  EXPECT_TRUE(planted_shown().needs_review) << "the found device is shown as reviewed";
  EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"))
      << "a new key went to a device that the user never reviewed";

  ASSERT_THAT(Review(device, {.seqno = server.Seqno(carol)}), Succeeds());
  EXPECT_FALSE(planted_shown().needs_review);
  EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}), Succeeds());
}

// The server revokes another device that it made, so a load would rotate the per-user key, and then
// the database is lost. The first load after that makes no new key for the found devices either.
TEST_F(UserActorTest, ALoadsOwnRotationMakesNoKeyForAFoundDeviceOnceTheDatabaseIsLost) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.clock = &clock});
  const ChainDevice planted("Planted"), other("Other");
  UserChain chain = server.Provision(carol, planted);
  chain.Add(other);
  server.Import(chain);
  ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  server.RevokeDevices(carol, {other.id});
  const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetNeedLoadUserOutState(true);
  ASSERT_TRUE(device.Load(latest)->NeedsPUKRotation());
  const uint32_t held = server.ChainState(carol).GetNumPUKs();

  device.RestartWithoutDatabase();
  device.Load(latest);
  device.Load(latest);
  EXPECT_EQ(server.ChainState(carol).GetNumPUKs(), held)
      << "a load made a new key that went to a device that the user never reviewed";
  EXPECT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
}

// What the chain shows decided is not asked again once the database is lost: a device that the user
// kept in a review carried out by a link of this device's, and a device that added this one. Each
// gets its new key at once.
TEST_F(UserActorTest, ADeviceThatTheChainShowsDecidedIsNotHeldBackOnceTheDatabaseIsLost) {
  enum class Joined { kFoundAndReviewed, kAddedByAnother };
  const struct {
    const char* uid;
    Joined joined;
  } rows[] = {{"carol", Joined::kFoundAndReviewed}, {"dave", Joined::kAddedByAnother}};
  for (const auto& [uid, joined] : rows) {
    SCOPED_TRACE(uid);
    const UserID carol = Enroll(uid);
    TestDevice device(server, carol, {.clock = &clock});
    const ChainDevice earlier("Earlier");
    if (joined == Joined::kFoundAndReviewed) {
      const auto found = Race(
          device, "user/root", [&] { return Ensure(device, true); },
          [&] { server.Provision(carol, earlier); });
      ASSERT_EQ(found.GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      // A later device awaits approval, so the review is carried out by a link.
      TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
      tablet.Provision();
      ASSERT_THAT(Review(device, {.seqno = server.Seqno(carol)}), Succeeds());
      ASSERT_FALSE(device.inbox().HasUnreads(device.Ctx()));
    } else {
      UserChain chain = server.Provision(carol, earlier);
      chain.AddAndApprove(earlier, device.identity());
      server.Import(chain);
      ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second,
                Provisioned::ALREADY_PROVISIONED);
    }

    device.RestartWithoutDatabase(device.inbox().SerializeForSecretStore(device.Ctx()));
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
    ExpectNothingHeldBack(device, earlier);
  }
}

// The device added itself to a chain whose root the server made. The server approved it through
// that root, then made a new key there and boxed it for nobody. The user
// rejects the root: the key is the server's, which nobody can hand on, so it holds back no later
// approval of this device's.
TEST_F(UserActorTest, AKeyThatARejectedServerDeviceMadeHoldsBackNoApproval) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.clock = &clock});
  const ChainDevice planted("Planted");
  UserChain chain = server.Provision(carol, planted);
  chain.Add(device.identity());
  chain.Approve(planted);
  chain.RotatePUK(planted);
  server.Import(chain);
  const uint32_t servers = server.ChainState(carol).GetNumPUKs();
  server.TamperWithUser(carol, [servers](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    google::protobuf::RepeatedPtrField<v1::UserKeyBox> sent;
    for (v1::UserKeyBox& box : boxes) {
      if (box.ad().g().value() != servers) *sent.Add() = std::move(box);
    }
    boxes.Swap(&sent);
  });
  ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
  ASSERT_FALSE(device.LoadLatest()->GetPUKWithSeed(servers));
  ASSERT_THAT(Review(device, {.seqno = server.Seqno(carol),
                              .to_revoke = {planted.id},
                              .acknowledge_access_loss = true}),
              Succeeds());
  ASSERT_FALSE(
      server.ChainState(carol).find_device_by_id(planted.id, ShouldAllowRevoked::kYes).active());

  TestDevice tablet(server, carol, {.name = "Tablet", .clock = &clock});
  tablet.Provision();
  EXPECT_THAT(Review(device, {.seqno = server.Seqno(carol)}), Succeeds())
      << "the server's key keeps this device from approving anyone";
  EXPECT_TRUE(tablet.LoadLatest()->GetPUKWithSeed(server.ChainState(carol).GetNumPUKs()));
}

// Two processes of one device, which share its database and so its inbox.
class TwoProcessesOfADeviceTest : public ::testing::Test {
 protected:
  static auto Ensure(TestDevice& device) {
    return device.actor().EnsureDeviceIsProvisioned(device.Ctx(), device.keys(),
                                                    /*allow_root=*/true, /*report=*/false);
  }

  FakeClock clock{FakeClock::Mode::kRunning};
  KeyServer server{{.clock = &clock}};
};

// The device set out to start its chain and joined the server's, and the reload after the join
// failed, so the device that it found there is yet to be brought back for review. Another process
// of the device acts on what it sees before the first one finishes the start, and ends after it:
// neither its link nor its dismissal stands for the user's review of the found device, which must
// stay to be reviewed and get no new key.
TEST_F(TwoProcessesOfADeviceTest, WhatOneDoesDuringTheOthersStartLeavesTheFoundDevicesToReview) {
  enum class Act { kBackupKey, kReviewKeepingALaterDevice };
  const struct {
    const char* uid;
    Act act;
    const char* path;  // Where its link goes.
  } rows[] = {{"carol", Act::kBackupKey, "device/addAndApprove"},
              {"dave", Act::kReviewKeepingALaterDevice, "device/approve"}};
  for (const auto& [uid, act, path] : rows) {
    SCOPED_TRACE(uid);
    const UserID user(uid);
    server.AddUser({.uid = user, .email = std::string(uid) + "@example.com"});
    server.Provision(user, ChainDevice("Planted"));
    TestDevice device(server, user, {.clock = &clock});
    const auto joined = Colleagues::Race(
        device, "device/add", [&] { return Ensure(device); },
        [&] { server.FailNext("sigchainBatch", ApiError::BadRequest("busy")); });
    ASSERT_TRUE(joined.IsError());
    if (act == Act::kReviewKeepingALaterDevice) {
      TestDevice later(server, user, {.name = "Later", .clock = &clock});
      later.Provision();
    }

    // The other process finishes the start, with the chain as the server has it now.
    device.Stop();
    OtherProcess other({[&] {
      device.Restart();
      return Ensure(device).GetResultOrRethrow().second == Provisioned::JUST_PROVISIONED &&
             device.inbox().HasDeviceReviewUnread(device.Ctx());
    }});
    device.Restart();
    device.app().web.Inject(WebLink::Fault::kHoldRequest, path);
    Job acting([&] {
      if (act == Act::kBackupKey) return device.actor().GenerateBackupKey(device.Ctx()).IsError();
      const ReviewedIdentity keeping{.seqno = server.Seqno(user), .acknowledge_access_loss = true};
      return device.actor()
          .ReviewIdentityAndDevices(device.Ctx(), keeping, /*escrow_action=*/true, std::nullopt)
          .IsError();
    });
    PumpUntil([&] { return device.app().web.held() == 1 || acting.IsDone(); }, "the act to post");
    ASSERT_TRUE(other.Run()) << "the other process did not bring the found device back";
    device.app().web.Release();
    acting.Get();

    EXPECT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()))
        << "the found device passes for reviewed";
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}),
                FailsWith(ErrorCode::kSigchainChangedSinceReview, "await the user's"));
  }
}

class EscrowConsentTest : public UserActorTest {
 protected:
  struct Admin {
    ChainDevice console;
    UserChain chain;
  };

  // The account's new administrator.
  Admin Appoint(const std::string& name) {
    const UserID uid("hv-vuid:" + name);
    server.AddUser({.uid = uid, .account_id = "acme"});
    ChainDevice console("Console");
    UserChain chain = server.Provision(uid, console);
    chain.SetLockdown(console, true);
    server.Import(chain);
    server.SetEscrowAdmin("acme", uid);
    return {console, chain};
  }

  static ReviewedIdentity Consent(TestDevice& device) {
    const IdentityAndDevices shown = Shown(device);
    return {.seqno = shown.seqno, .escrow_consent = true, .escrow_admin = shown.escrow_admin};
  }

  std::optional<User::Device> EscrowDevice() const {
    return server.ChainState(alice).GetActiveEscrowDevice();
  }

  // What the server can do with a device of its own: add an escrow device for the administrator,
  // under a key of its making, that revokes `to_revoke`. Returns the escrow device's id.
  OVDeviceID Plant(TestDevice& device, const DeviceIDs& to_revoke) {
    const UserPtr user = device.Provision();
    const UserPtr ea = device.Load(LoadUserArg(admin.chain.uid()).SetNeedAccount(true));
    user->PostEscrowDevice(device.Ctx(), ea->GetUserID(),
                           ea->GetLatestPUKPublicHalf(/*allow_stranded=*/false).value(),
                           ea->TailLinkHash(), to_revoke);
    return FromProto(EscrowDevice().value().device_id());
  }

  // Replaces the administrator's console by a post-quantum one, which makes a post-quantum per-user
  // key. Returns the new console.
  ChainDevice MakeAdminPostQuantum() {
    const ChainDevice console("Console", DeviceType::DESKTOP, /*pq=*/true);
    admin.chain.UsePostQuantumKeys(true);
    admin.chain.AddAndApprove(admin.console, console, {});
    admin.chain.Revoke(console, {admin.console.id});
    server.Import(admin.chain);
    return console;
  }

  Admin admin = Appoint("first");
};

TEST_F(EscrowConsentTest, IsRequiredAndHoldsOnlyForTheAdministratorWhoWasShown) {
  const IdentityAndDevices shown = Shown(laptop);
  EXPECT_TRUE(shown.pending_escrow_consent);
  EXPECT_THAT(shown.devices,
              ElementsAre(Field(&BasicUserDeviceInfo::device_id, kDummyEscrowDeviceID.str())));
  EXPECT_THAT(Review(laptop, {.seqno = Seqno()}), FailsWith(ErrorCode::kEscrowConsentRequired));

  const auto changed = FailsWith(ErrorCode::kSigchainChangedSinceReview, "admin has changed");
  const ReviewedIdentity to_first = Consent(laptop);
  ReviewedIdentity to_other_lockdown = to_first;
  ++to_other_lockdown.escrow_admin.lockdown_generation;
  EXPECT_THAT(Review(laptop, to_other_lockdown), changed);
  Appoint("second");
  EXPECT_THAT(Review(laptop, to_first), changed);
  EXPECT_FALSE(EscrowDevice());

  EXPECT_THAT(Review(laptop, Consent(laptop)), Succeeds());
  EXPECT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:second");
  EXPECT_FALSE(Shown(laptop).pending_escrow_consent);

  // Nor can the user take it back by rejecting the escrow device.
  EXPECT_THAT(Review(laptop, {Seqno(), {FromProto(EscrowDevice()->device_id())}}), Succeeds());
  EXPECT_TRUE(EscrowDevice());
}

// The server's own device adds an escrow device for the right administrator and revokes the one
// that the laptop made: no device that the user approved added it, so it is no consent. It is
// reviewed as any device is, is revoked with the consent that the user is asked for again, and
// never gets a key.
TEST_F(EscrowConsentTest, AnEscrowDeviceThatTheUserDidNotApproveIsNoConsent) {
  ASSERT_THAT(Review(laptop, Consent(laptop)), Succeeds());
  TestDevice intruder(server, alice, {.name = "Intruder", .clock = &clock});
  const OVDeviceID planted = Plant(intruder, {FromProto(EscrowDevice()->device_id())});

  const IdentityAndDevices shown = Shown(laptop);
  EXPECT_TRUE(shown.pending_escrow_consent);
  EXPECT_TRUE(laptop.inbox().HasEscrowUnread(laptop.Ctx()));
  const auto seen =
      std::ranges::find(shown.devices, planted.str(), &BasicUserDeviceInfo::device_id);
  ASSERT_NE(seen, shown.devices.end());
  EXPECT_TRUE(seen->needs_review);
  EXPECT_THAT(Review(laptop, {Seqno(), {intruder.id(), planted}}),
              FailsWith(ErrorCode::kEscrowConsentRequired));
  EXPECT_TRUE(IsActive(planted));

  ReviewedIdentity consent = Consent(laptop);
  consent.to_revoke = {intruder.id(), planted};
  EXPECT_THAT(Review(laptop, consent), Succeeds());
  EXPECT_FALSE(IsActive(planted));
  EXPECT_FALSE(IsActive(intruder.id()));
  const User::Device own = EscrowDevice().value();
  EXPECT_NE(FromProto(own.device_id()), planted);
  EXPECT_TRUE(laptop.LoadLatest()->HasReviewed(ToProto(laptop.id()), own.device_id()));
  EXPECT_FALSE(Shown(laptop).pending_escrow_consent);
}

// The key server carries out the first escrow action, serves its link with a signature of a role
// that no check asks for, and answers with an error worth retrying: the consent is done, once, and
// no second escrow device is made for the server to hold the key of.
TEST_F(EscrowConsentTest, AFirstEscrowActionThatTheChainCarriesWithOtherSignaturesIsDoneOnce) {
  const uint64_t own = Seqno() + 1;
  server.TamperWithUser(alice, [own](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      if (link.outer().seqno().seqno() != own) continue;
      v1::LinkSignature& extra = *link.mutable_link_signatures()->add_signatures();
      extra.mutable_sig_type()->set_value(77);
      extra.mutable_sig()->set_sig(std::string(64, '\x01'));
    }
  });
  server.ReplaceNextAnswer("device/addAndApprove",
                           ApiError{503, OrvanedErrorCode::kNone, "unavailable"}.ToAnswer());
  ReviewedIdentity consent = Consent(laptop);
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_EQ(Seqno(), own);
  EXPECT_TRUE(EscrowDevice());
  EXPECT_FALSE(Shown(laptop).pending_escrow_consent);
  EXPECT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));
}

// The same device planted before the first escrow action: the consent is not taken as given, and
// the action replaces it.
TEST_F(EscrowConsentTest, TheFirstEscrowActionReplacesAnEscrowDeviceThatTheUserDidNotApprove) {
  TestDevice intruder(server, alice, {.name = "Intruder", .clock = &clock});
  const OVDeviceID planted = Plant(intruder, {});
  ReviewedIdentity consent = Consent(laptop);
  consent.to_revoke = {intruder.id()};
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_FALSE(IsActive(planted));
  EXPECT_FALSE(IsActive(intruder.id()));
  EXPECT_NE(FromProto(EscrowDevice().value().device_id()), planted);
}

// A first escrow action that finds nothing to add still carries out the rejections it was given: it
// must not report success while the device that the user rejected stays on the chain.
TEST_F(EscrowConsentTest, TheFirstEscrowActionRevokesTheRejectedDeviceAlsoWhenNothingIsToBeAdded) {
  ASSERT_THAT(Review(laptop, Consent(laptop)), Succeeds());
  TestDevice thief(server, alice, {.name = "Thief", .clock = &clock});
  thief.Provision();
  ReviewedIdentity consent = Consent(laptop);
  consent.to_revoke = {thief.id()};
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_FALSE(IsActive(thief.id())) << "the rejection was dropped, and success reported";
}

// The server answers "done" to a consent that also rejects a device, and keeps it back: neither the
// rejected device nor the escrow device that the consent replaces gets a new key meanwhile.
TEST_F(EscrowConsentTest, DevicesRevokedWithTheConsentGetNoKeyUntilTheChainShowsThemRevoked) {
  TestDevice tablet(server, alice, {.name = "Tablet", .clock = &clock});
  phone.Provision();
  tablet.Provision();
  laptop.Review();
  const auto rotate = [&] { return laptop.actor().RotatePUK(laptop.Ctx(), {}); };
  const auto kept = FailsWith(ErrorCode::kSigchainChangedSinceReview, "still shows it active");
  const auto not_shown = FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show");
  const auto consent_revoking = [&](const OVDeviceID& id) {
    ReviewedIdentity consent = Consent(laptop);
    consent.to_revoke = {id};
    return consent;
  };

  Appoint("second");
  server.AnswerNext("device/addAndApprove", {});
  EXPECT_THAT(Review(laptop, consent_revoking(phone.id())), not_shown);
  EXPECT_THAT(rotate(), kept);
  EXPECT_THAT(Review(laptop, consent_revoking(phone.id())), Succeeds());
  EXPECT_THAT(rotate(), Succeeds());

  // The load that asks for the consent to the third has revoked the second's escrow device: the
  // consent has only the tablet to revoke.
  const OVDeviceID former = FromProto(EscrowDevice().value().device_id());
  Appoint("third");
  ReviewedIdentity consent = consent_revoking(tablet.id());
  EXPECT_FALSE(IsActive(former));
  server.AnswerNext("device/addAndApprove", {});
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), not_shown);
  EXPECT_THAT(consent.to_revoke, ElementsAre(tablet.id()));
  EXPECT_THAT(rotate(), kept);
}

// The account names a member out of lockdown mode, who is no administrator, and the server keeps
// back the load's revocation of the escrow device. A review that the user asks to revoke it revokes
// it: it is not the escrow device of the administrator whom the account names.
TEST_F(EscrowConsentTest,
       AReviewRevokesTheEscrowDeviceOfAnAdministratorWhomTheAccountNoLongerNames) {
  ASSERT_THAT(Review(laptop, Consent(laptop)), Succeeds());
  const OVDeviceID former = FromProto(EscrowDevice().value().device_id());
  const UserID member("hv-vuid:member");
  server.AddUser({.uid = member, .account_id = "acme"});
  server.Provision(member, ChainDevice("Console"));
  server.SetEscrowAdmin("acme", member);
  server.AnswerNext("device/revoke", {});
  laptop.LoadLatest();
  ASSERT_TRUE(IsActive(former));
  ASSERT_FALSE(laptop.inbox().HasUnreads(laptop.Ctx()));

  EXPECT_THAT(Review(laptop, {Seqno(), {former}}), Succeeds());
  EXPECT_FALSE(IsActive(former));
}

// A device revoked already needs no decision: a consent that rejects it is carried out.
TEST_F(EscrowConsentTest, AConsentThatRejectsADeviceThatIsRevokedAlreadyIsCarriedOut) {
  TestDevice stranger(server, alice, {.name = "Stranger", .clock = &clock});
  stranger.Provision();
  server.RevokeDevices(alice, {stranger.id()});
  ReviewedIdentity consent = Consent(laptop);
  consent.to_revoke = {stranger.id()};
  EXPECT_THAT(Review(laptop, consent), Succeeds());
  EXPECT_TRUE(EscrowDevice());

  Appoint("second");
  consent = Consent(laptop);
  consent.to_revoke = {stranger.id()};
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:second");
}

// A device that started its chain joins one that the server put there, with an escrow device of the
// server's making for the right administrator. The user consents and rejects both; the server
// refuses the link, or answers "done" and keeps it back (and the device restarts). The user's
// rejection still stands: the escrow device is no consent, both are still to be reviewed, and the
// same decision, asked again, revokes them rather than sealing the next key to the server's escrow
// device.
TEST_F(EscrowConsentTest, AFoundEscrowDeviceThatTheUserRejectedIsNoConsentWhileTheChainLacksIt) {
  const struct {
    const char* uid;
    bool kept_back;
  } rows[] = {{"carol", false}, {"dave", true}};
  for (const auto& [uid, kept_back] : rows) {
    SCOPED_TRACE(kept_back ? "answered done and kept back" : "refused");
    const UserID user = Enroll(uid);
    TestDevice device(server, user, {.clock = &clock});
    const ChainDevice planted("Planted");
    const ChainDevice escrow("Escrow", DeviceType::ESCROW_DEVICE);
    UserChain chain = server.Provision(user, planted);
    chain.AddAndApprove(planted, escrow, {}, &admin.chain);
    server.Import(chain);
    ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
    ASSERT_TRUE(Shown(device).pending_escrow_consent);

    const auto rejecting = [&] {
      ReviewedIdentity consent = Consent(device);
      consent.to_revoke = {planted.id};
      consent.acknowledge_access_loss = true;
      return consent;
    };
    const auto needs_review = [&](const OVDeviceID& id) {
      const IdentityAndDevices shown = Shown(device);
      const auto found =
          std::ranges::find(shown.devices, id.str(), &BasicUserDeviceInfo::device_id);
      return found != shown.devices.end() && found->needs_review;
    };
    if (kept_back) {
      server.AnswerNext("device/addAndApprove", {});
    } else {
      server.FailNext("device/addAndApprove", ApiError::BadRequest("refused"));
    }
    ASSERT_TRUE(Review(device, rejecting()).IsError());
    // Nothing that holds it is kept in memory only.
    if (kept_back) device.Restart();
    EXPECT_TRUE(Shown(device).pending_escrow_consent)
        << "the escrow device that the user rejected passes for consent";
    EXPECT_TRUE(needs_review(escrow.id));
    EXPECT_TRUE(needs_review(planted.id));

    EXPECT_THAT(Review(device, rejecting()), Succeeds());
    const user_sigchain::State state = server.ChainState(user);
    const User::Device& kept = state.find_device_by_id(escrow.id, ShouldAllowRevoked::kYes);
    EXPECT_FALSE(kept.active()) << "the escrow device that the user rejected stays";
    EXPECT_FALSE(state.find_device_by_id(planted.id, ShouldAllowRevoked::kYes).active());
    for (const auto& revocation : server.Requests<v1::PostDeviceRevokeRequest>("device/revoke")) {
      for (const v1::UserKeyBox& box : revocation.puk_seed_boxes().boxes()) {
        EXPECT_FALSE(box.receiver_key().kid() == kept.keys().encryption().kid())
            << "a new key generation went to the escrow device that the user rejected";
      }
    }
  }
}

TEST_F(EscrowConsentTest, ToAnAdministratorWithoutADeviceFails) {
  const ReviewedIdentity consent = Consent(laptop);
  server.RevokeDevices(admin.chain.uid(), {admin.console.id});
  EXPECT_THAT(Review(laptop, consent), FailsWith(ErrorCode::kGeneric, "ea puk is std::nullopt"));
}

TEST_F(EscrowConsentTest, APostQuantumUserIsNotHandedOnToAClassicalAdministrator) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  MakeAdminPostQuantum();
  ASSERT_TRUE(device.Provision()->IsPQC());
  device.Review();

  Appoint("classical");
  EXPECT_THAT(Review(device, Consent(device)), FailsWith(ErrorCode::kUpgradeRequired));
  EXPECT_FALSE(server.ChainState(carol).GetActiveEscrowDevice());
}

// The administrator's latest per-user key is classical now (as after a classical device joined
// their chain): the escrow device of a post-quantum user, whose history it holds, is not replaced
// by one under a classical key. The load says why, and nothing is sent.
TEST_F(EscrowConsentTest, APostQuantumUsersEscrowDeviceIsNotReplacedForAClassicalAdministratorKey) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  const ChainDevice console = MakeAdminPostQuantum();
  ASSERT_TRUE(device.Provision()->IsPQC());
  device.Review();
  const std::optional<User::Device> escrow_device =
      server.ChainState(carol).GetActiveEscrowDevice();
  ASSERT_TRUE(escrow_device);

  admin.chain.UsePostQuantumKeys(false);
  admin.chain.RotatePUK(console);
  server.Import(admin.chain);
  const size_t posts = server.CallCount("device/addAndApprove");
  device.Load(LoadUserArg(carol).SetForceLatest().SetEscrowForceLatest(true));
  EXPECT_TRUE(device.app().HasLogged("its new key would be classical"));
  EXPECT_EQ(server.CallCount("device/addAndApprove"), posts);
  EXPECT_EQ(server.ChainState(carol).GetActiveEscrowDevice()->device_id().device_id(),
            escrow_device->device_id().device_id());
}

// The administrator's per-user key turns classical, so the escrow device cannot be replaced, and
// the server revokes the phone, which may hold the latest generation. The refused replacement does
// not keep back the new generation that the revocation calls for: it comes at the next load.
TEST_F(EscrowConsentTest,
       AnEscrowDeviceThatCannotBeReplacedHoldsBackNoRotationThatARevocationNeeds) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  TestDevice phone(server, carol, {.pq = true, .clock = &clock});
  const ChainDevice console = MakeAdminPostQuantum();
  ASSERT_TRUE(device.Provision()->IsPQC());
  phone.Provision();
  device.Review();
  ASSERT_TRUE(server.ChainState(carol).GetActiveEscrowDevice());

  admin.chain.UsePostQuantumKeys(false);
  admin.chain.RotatePUK(console);
  server.Import(admin.chain);
  server.RevokeDevices(carol, {phone.id()});
  const uint32_t held = server.ChainState(carol).GetNumPUKs();
  const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetEscrowForceLatest(true);
  ASSERT_TRUE(device.Load(latest)->NeedsPUKRotation() ||
              server.ChainState(carol).GetNumPUKs() > held);
  device.Load(latest);
  EXPECT_GT(server.ChainState(carol).GetNumPUKs(), held)
      << "the revoked phone may still read the latest generation";
}

// The administrator's per-user key changes, post-quantum or classical, so the escrow device is due
// to be replaced, and the server revokes the tablet. The server also keeps back the device's box
// of a generation that the phone made before another, so the history that a replacement hands on
// is not complete yet, nor can a refusal of a classical one be judged: the replacement waits, but
// the generation that the revocation calls for must not wait with it.
class EscrowReplacementTest : public EscrowConsentTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(EscrowReplacementTest, OneThatCannotBeMadeYetHoldsBackNoRotationThatARevocationNeeds) {
  const bool admin_pq = GetParam();
  const UserID carol = Enroll("carol");
  const auto escrow_device_of = [&] {
    return server.ChainState(carol).GetActiveEscrowDevice().value().device_id().device_id();
  };
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  TestDevice phone(server, carol, {.name = "Phone", .pq = true, .clock = &clock});
  TestDevice tablet(server, carol, {.name = "Tablet", .pq = true, .clock = &clock});
  const ChainDevice console = MakeAdminPostQuantum();
  ASSERT_TRUE(device.Provision()->IsPQC());
  phone.Provision();
  tablet.Provision();
  device.Review();
  ASSERT_TRUE(server.ChainState(carol).GetActiveEscrowDevice());

  const std::string receiver =
      device.LoadLatest()->DeviceEntry(device.id()).keys().encryption().kid();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t withheld = server.ChainState(carol).GetNumPUKs();
  server.TamperWithUser(carol, [withheld, receiver](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    google::protobuf::RepeatedPtrField<v1::UserKeyBox> sent;
    for (v1::UserKeyBox& box : boxes) {
      if (box.ad().g().value() != withheld || box.receiver_key().kid() != receiver) {
        *sent.Add() = std::move(box);
      }
    }
    boxes.Swap(&sent);
  });
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const UserPtr seen = device.LoadLatest();
  ASSERT_FALSE(seen->GetPUKWithSeed(withheld));
  ASSERT_TRUE(seen->GetLatestPUKWithSeed(false));

  admin.chain.UsePostQuantumKeys(admin_pq);
  admin.chain.RotatePUK(console);
  server.Import(admin.chain);
  server.RevokeDevices(carol, {tablet.id()});
  const uint32_t held = server.ChainState(carol).GetNumPUKs();
  const std::string escrow_device = escrow_device_of();
  const LoadUserArg latest = LoadUserArg(carol).SetForceLatest().SetEscrowForceLatest(true);
  device.Load(latest);
  device.Load(latest);
  EXPECT_GT(server.ChainState(carol).GetNumPUKs(), held)
      << "the revoked tablet may still read the latest generation";
  EXPECT_EQ(escrow_device_of(), escrow_device) << "replaced without the withheld history";

  server.ServeUserHonestly(carol);
  device.Load(latest);
  if (admin_pq) EXPECT_NE(escrow_device_of(), escrow_device) << "never replaced";
}

INSTANTIATE_TEST_SUITE_P(Administrators, EscrowReplacementTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "PostQuantum" : "Classical"; });

// The account's administrator has classical keys only, so the post-quantum user's per-user key
// stays classical: a start of the device must not rotate it again and again for an upgrade that
// cannot come.
TEST_F(EscrowConsentTest, AClassicalAdministratorsUserIsNotRotatedAtEveryStart) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
  const size_t rotations = server.CallCount("puk/rotate");
  for (int start = 0; start < 3; ++start) {
    ASSERT_EQ(Ensure(device, false).GetResultOrRethrow().second, Provisioned::ALREADY_PROVISIONED);
  }
  EXPECT_FALSE(device.LoadLatest()->IsPQC());
  EXPECT_EQ(server.CallCount("puk/rotate"), rotations)
      << "a new classical generation at each start";
}

// The server hides the classical administrator's account from the new user's first read of the
// administrator's chain. That is no sign that the account has no administrator who can hold only
// classical keys: the chain is not started post-quantum on it.
TEST_F(EscrowConsentTest, AnAdministratorsHiddenAccountStartsNoPostQuantumChain) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  server.TamperWithUser(admin.chain.uid(), [](v1::SigchainBatchResult& result) {
    v1::SigchainBatchResponse& answer = *result.mutable_response();
    for (v1::LinkGeneric& link : *answer.mutable_user_chain()) {
      link.mutable_preimages()->clear_account_member();
    }
    answer.clear_membership_chain();
  });
  const auto started = Ensure(device, true);
  if (server.Seqno(carol) != 0) {
    const std::optional<PUKPublicHalf> first = server.ChainState(carol).GetLatestPUKPublicHalf();
    EXPECT_TRUE(first && !first->IsPQ())
        << "a post-quantum chain for a user whose administrator holds classical keys";
  }
  server.ServeUserHonestly(admin.chain.uid());
  if (started.IsError()) {
    ASSERT_EQ(server.Seqno(carol), 0u);
    clock.Advance(LoadUserArg::kRecent + std::chrono::minutes(1));
    ASSERT_THAT(Ensure(device, true), Succeeds());
  }
  EXPECT_FALSE(device.LoadLatest()->IsPQC());
}

// Carol's administrator holds classical keys only, so her post-quantum device keeps her keys
// classical. Her rotation divulged a generation, and the server hides that list, so her loads read
// her chain from its root. One that may change nothing and does not look the administrator up (a
// delegate grant's reload) still knows that the administrator is classical: the rotation made on
// the user it gives is classical too.
TEST_F(EscrowConsentTest, AReadFromTheRootWithoutALookupStartsNoPostQuantumKeyForAClassicalAdmin) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  ASSERT_THAT(Ensure(device, true), Succeeds());
  server.TamperWithUser(carol, [](v1::SigchainBatchResult& result) {
    for (v1::LinkGeneric& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
    }
  });
  ASSERT_THAT(device.actor().RotatePUK(device.Ctx(), {1}), Succeeds());
  ASSERT_FALSE(device.LoadLatest()->IsPQC());

  clock.Advance(LoadUserArg::kRecent);
  const UserPtr reloaded =
      device.Load(LoadUserArg(carol).SetForceLatest().SetNoMutationDuringLoad(true));
  ASSERT_TRUE(reloaded->DivulgedListWithheld()) << "the chain was not read with the list hidden";
  reloaded->PostPUKRotate(device.Ctx(), {});
  const std::optional<PUKPublicHalf> latest = server.ChainState(carol).GetLatestPUKPublicHalf();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->IsPQ()) << "a post-quantum generation for a classical administrator's user";
}

// The same after a restart whose stored record of Carol this build cannot read (a later build wrote
// it, behind another version byte): the record goes, and what the last lookup found with it. The
// first load may change nothing and does not look the administrator up; a rotation made on it
// starts no post-quantum generation either, refused or not.
TEST_F(EscrowConsentTest, ARecordThisBuildCannotReadStartsNoPostQuantumKeyForAClassicalAdmin) {
  const UserID carol = Enroll("carol");
  TestDevice device(server, carol, {.pq = true, .clock = &clock});
  ASSERT_THAT(Ensure(device, true), Succeeds());
  ASSERT_FALSE(device.LoadLatest()->IsPQC());

  device.Restart();
  const localstorage::Cache cache(device.gctx());
  const std::string record = "us_" + carol.str();
  Bytes stored;
  ASSERT_TRUE(cache.Get(device.Ctx(), record, &stored));
  stored.front() = static_cast<uint8_t>(stored.front() + 1);
  cache.Set(device.Ctx(), record, stored);

  const UserPtr reloaded =
      device.Load(LoadUserArg(carol).SetForceLatest().SetNoMutationDuringLoad(true));
  try {
    reloaded->PostPUKRotate(device.Ctx(), {});
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch)
  }
  const std::optional<PUKPublicHalf> latest = server.ChainState(carol).GetLatestPUKPublicHalf();
  ASSERT_TRUE(latest);
  EXPECT_FALSE(latest->IsPQ()) << "a post-quantum generation for a classical administrator's user";
}

// Also when the account had no administrator before, for whom a post-quantum user's keys are not
// boxed: the review that asks for the consent is still carried out, so that the user can still
// reject a device (without the consent, the review is refused with 20012 while it is awaited); so
// is the first escrow action. Once the chain shows the decision, the consent alone is still asked
// for, and new keys are made again: also when the rejected device is one that this device found as
// it started its chain, which held back every new key until the user's decision on it.
TEST_F(EscrowConsentTest, APostQuantumUserOfAFirstAdministratorWhoIsClassicalCanStillReview) {
  const UserID uid("hv-vuid:initech");
  server.AddUser({.uid = uid, .account_id = "initech"});
  const ChainDevice console("Console");
  UserChain chain = server.Provision(uid, console);
  chain.SetLockdown(console, true);
  server.Import(chain);
  enum class Decided { kInAReview, kInTheFirstEscrowAction, kInAReviewOfAFoundDevice };
  const struct {
    const char* uid;
    Decided decided;
  } rows[] = {{"carol", Decided::kInAReview},
              {"dave", Decided::kInTheFirstEscrowAction},
              {"erin", Decided::kInAReviewOfAFoundDevice}};
  for (const auto& [name, decided] : rows) {
    SCOPED_TRACE(name);
    server.SetEscrowAdmin("initech", UserID());
    const UserID carol = Enroll(name, "initech");
    TestDevice device(server, carol, {.pq = true, .clock = &clock});
    std::optional<TestDevice> thief;
    OVDeviceID rejected;
    if (decided == Decided::kInAReviewOfAFoundDevice) {
      const ChainDevice planted("Planted", DeviceType::DESKTOP, /*pq=*/true);
      server.Provision(carol, planted);
      server.SetEscrowAdmin("initech", uid);
      ASSERT_EQ(Ensure(device, true).GetResultOrRethrow().second, Provisioned::JUST_PROVISIONED);
      ASSERT_TRUE(device.inbox().HasDeviceReviewUnread(device.Ctx()));
      rejected = planted.id;
    } else {
      ASSERT_TRUE(device.Provision()->IsPQC());
      server.SetEscrowAdmin("initech", uid);
      thief.emplace(server, carol, TestDeviceOptions{.name = "Thief", .pq = true, .clock = &clock});
      thief->Provision();
      rejected = thief->id();
    }

    ReviewedIdentity consent = Consent(device);
    consent.to_revoke = {rejected};
    consent.acknowledge_access_loss = true;
    if (decided == Decided::kInTheFirstEscrowAction) {
      EXPECT_THAT(device.actor().ProvisionFirstEscrowAction(device.Ctx(), consent),
                  FailsWith(ErrorCode::kUpgradeRequired));
    } else {
      EXPECT_THAT(Review(device, {consent.seqno, {rejected}, true}),
                  FailsWith(ErrorCode::kEscrowConsentRequired));
      EXPECT_THAT(Review(device, consent), FailsWith(ErrorCode::kUpgradeRequired));
    }
    EXPECT_FALSE(server.ChainState(carol).GetActiveEscrowDevice());
    EXPECT_FALSE(
        server.ChainState(carol).find_device_by_id(rejected, ShouldAllowRevoked::kYes).active())
        << "the decision that rejects the device is never carried out";
    EXPECT_FALSE(device.inbox().HasDeviceReviewUnread(device.Ctx()))
        << "the device that the user decided on is still to be reviewed";

    // Asked again, the user consents again, and nothing changes but that new keys are made.
    EXPECT_THAT(Review(device, Consent(device)), FailsWith(ErrorCode::kUpgradeRequired));
    EXPECT_TRUE(Shown(device).pending_escrow_consent);
    EXPECT_THAT(device.actor().RotatePUK(device.Ctx(), {}), Succeeds())
        << "a decision that the chain shows still holds back every new key";
  }
}

TEST_F(EscrowConsentTest, CanBeGivenWithTheFirstDevice) {
  const UserID carol = Enroll("carol");
  TestDevice first(server, carol, {.clock = &clock});
  ReviewedIdentity consent = Consent(first);
  first.Provision();
  EXPECT_THAT(first.actor().ProvisionFirstEscrowAction(first.Ctx(), consent), Succeeds());
  EXPECT_TRUE(server.ChainState(carol).GetActiveEscrowDevice());

  // A repeat posts nothing, so the next link is someone else's and must not be dismissed.
  EXPECT_THAT(first.actor().ProvisionFirstEscrowAction(first.Ctx(), consent), Succeeds());
  EXPECT_EQ(first.inbox().GetMaxSeqnoDismissed(first.Ctx()), server.Seqno(carol));
}

TEST_F(EscrowConsentTest, WithTheFirstDeviceApprovesNoDeviceThatTheUserHasNotSeen) {
  const UserID carol = Enroll("carol");
  TestDevice first(server, carol, {.clock = &clock}), added(server, carol, {.clock = &clock});
  ReviewedIdentity consent = Consent(first);
  first.Provision();
  added.Provision();
  EXPECT_THAT(first.actor().ProvisionFirstEscrowAction(first.Ctx(), consent),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "not reviewed"));
  EXPECT_FALSE(server.ChainState(carol).GetActiveEscrowDevice());
  EXPECT_FALSE(added.LoadLatest()->GetPUKWithSeed(1));
  EXPECT_EQ(first.inbox().GetMaxSeqnoDismissed(first.Ctx()), 1u);
}

// The load that shows the consent has revoked the escrow device of the administrator whom the
// account no longer names; a consent that conflicts once makes the new one as from none, and
// revokes nothing again.
TEST_F(EscrowConsentTest, AConsentToTheNextAdministratorAfterTheFormerEscrowDeviceWentMakesOne) {
  laptop.Review();
  const OVDeviceID former = FromProto(EscrowDevice().value().device_id());
  Appoint("second");
  ReviewedIdentity consent = Consent(laptop);
  EXPECT_FALSE(IsActive(former)) << "the escrow device waits for the consent to the next one";
  EXPECT_FALSE(EscrowDevice());

  server.FailNext("device/addAndApprove", {409, OrvanedErrorCode::kSigchainConflict, "too late"});
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_THAT(consent.to_revoke, IsEmpty());
  EXPECT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:second");
  EXPECT_FALSE(Shown(laptop).pending_escrow_consent);
}

// The former administrator's key on this machine is forgotten only once the chain shows the new
// escrow device: not while the server keeps the consent back, and not left behind when the server
// carried the consent out and answered 503. The server keeps back the load's revocation of the
// former escrow device too, so that the consent is what replaces it.
TEST_F(EscrowConsentTest, TheFormerAdministratorsKeyGoesOnlyWithTheLinkThatReplacesIt) {
  laptop.Review();
  Appoint("second");
  const std::string former_key =
      getSecretStoreKeyForDeviceKey(UserID("hv-vuid:first"), kPhase2DeviceKeySuffix, {});
  const auto stored = [&] { return laptop.machine.secrets.entries().contains(former_key); };
  const auto store_former_key = [&] {
    StoreEntries::Map entries = laptop.machine.secrets.entries();
    entries[former_key] = {1};
    laptop.machine.secrets.set_entries(std::move(entries));
  };

  server.AnswerNext("device/revoke", {});
  ReviewedIdentity consent = Consent(laptop);
  ASSERT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:first");
  store_former_key();
  server.AnswerNext("device/addAndApprove", {});
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent),
              FailsWith(ErrorCode::kSigchainChangedSinceReview, "does not show"));
  EXPECT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:first");
  EXPECT_TRUE(stored()) << "the chain still names the former administrator";

  store_former_key();
  consent = Consent(laptop);
  server.ReplaceNextAnswer("device/addAndApprove",
                           ApiError{503, OrvanedErrorCode::kUnparsed, "busy"}.ToAnswer());
  EXPECT_THAT(laptop.actor().ProvisionFirstEscrowAction(laptop.Ctx(), consent), Succeeds());
  EXPECT_EQ(EscrowDevice().value().escrow_admin().id(), "hv-vuid:second");
  EXPECT_FALSE(stored());
}

}  // namespace
}  // namespace orvane::test
