#include "session/merkle_refresh_task.h"

#include "core/proto_util.h"
#include "proto/client/secret_store.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "session/service_base.h"
#include "testing/host/pump.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/service/service_client.h"
#include "user/user.h"
#include "user/user_actor.h"

namespace orvane::test {
namespace {

using std::chrono::days;

class MerkleRefreshTaskTest : public ::testing::Test {
 protected:
  MerkleRefreshTaskTest() {
    laptop.Enroll();
    // Until a provisioning request is made, the service runs no refresh of its own.
    laptop.Restart();
  }

  UserID AddAlice() {
    server.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
    return UserID("alice");
  }

  // Calls `step(task, ctx)` as a worker would.
  template <typename Step>
  void WithTask(Step step) {
    auto& service = dynamic_cast<IServiceBase&>(laptop.service());
    DeviceKeyProvider& keys = service.GetDeviceKeyProvider();
    MerkleRefreshTask task(service.GCtx(), keys, /*retry_wait=*/{});
    OnWorker([&] { step(task, keys.WorkerCtx(SourceApplication::OV_SERVICE)); });
    PumpPending();
  }

  void Refresh() {
    WithTask([](MerkleRefreshTask& task, const ContextPtr& ctx) { task.Run(ctx); });
  }

  size_t RotationsAfter(days wait) {
    clock.Advance(wait);
    Refresh();
    return server.CallCount("device/rotate");
  }

  size_t BackupKeyPromptsAfter(days wait) {
    clock.Advance(wait);
    WithTask([&](MerkleRefreshTask& task, const ContextPtr& ctx) {
      const auto arg = LoadUserArg(alice).SetForceLatest();
      task.notifyNeedBackupKey(ctx, *task.GetUserLoader()->LoadUser(ctx, arg));
    });
    return laptop.app().backup_key_prompts.size();
  }

  FakeClock clock{FakeClock::Mode::kRunning};
  KeyServer server{{.clock = &clock}};
  const UserID alice = AddAlice();
  ServiceClient laptop{server, alice, {.pq = false, .clock = &clock}};
};

TEST_F(MerkleRefreshTaskTest, ReplacesTheDeviceKeyAYearAfterItWasLastReplaced) {
  EXPECT_EQ(RotationsAfter(days(364)), 0u);
  EXPECT_EQ(RotationsAfter(days(1)), 1u);
  EXPECT_EQ(RotationsAfter(days(364)), 1u);
  EXPECT_EQ(RotationsAfter(days(1)), 2u);
}

// The key server dates every link, the rotation's too, and may ask for a refresh whenever it
// likes. A key that this device made an hour ago is not a year old, whatever date it is given.
TEST_F(MerkleRefreshTaskTest, AKeyThatTheServerDatesLongAgoIsNotReplacedAtEachRefresh) {
  server.TamperWithUser(alice, [](v1::SigchainBatchResult& result) {
    for (auto& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_untrusted_ctime()->set_time(1'000'000'000);
    }
  });
  ASSERT_EQ(RotationsAfter(days(365)), 1u);
  const auto rotations_after_refreshes = [&](int refreshes) {
    for (int i = 0; i < refreshes; ++i) {
      clock.Advance(std::chrono::hours(1));
      Refresh();
    }
    return server.CallCount("device/rotate");
  };
  const size_t after_two = rotations_after_refreshes(2);
  const size_t after_ten = rotations_after_refreshes(8);
  EXPECT_EQ(after_two, 1u);
  EXPECT_EQ(after_ten, 1u);
}

// A record written before the device kept the time at which it made its key has only the chain's
// date to go by, which the server gives the rotation's link: that replaces the key once, and the
// replacement's record, read back after a restart, holds the next one off for a year.
TEST_F(MerkleRefreshTaskTest, ARecordWithoutTheKeysOwnTimeLetsTheChainsDateDecideOnce) {
  server.TamperWithUser(alice, [](v1::SigchainBatchResult& result) {
    for (auto& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_untrusted_ctime()->set_time(1'000'000'000);
    }
  });
  const auto forget_the_keys_time = [](StoreEntries& store, bool every_entry) {
    StoreEntries::Map entries = store.entries();
    for (auto& [name, stored] : entries) {
      client::DeviceSecretStorageEncrypted record;
      if (!every_entry && !name.starts_with("WDK2:")) continue;
      if (!record.ParseFromString(ToString(stored)) || !record.has_key_made_at()) continue;
      record.clear_key_made_at();
      stored = protoSerializeToBytes(record);
    }
    store.set_entries(std::move(entries));
  };
  ASSERT_EQ(RotationsAfter(days(365)), 1u);
  forget_the_keys_time(laptop.machine.secrets, /*every_entry=*/false);
  forget_the_keys_time(laptop.machine.dedicated_secrets, /*every_entry=*/true);

  EXPECT_EQ(RotationsAfter(days(1)), 2u);
  EXPECT_EQ(RotationsAfter(days(1)), 2u);
  laptop.Restart();
  EXPECT_EQ(RotationsAfter(days(1)), 2u);
  EXPECT_EQ(RotationsAfter(days(364)), 3u);
}

// The device's own note of when it made its key is only as good as its clock. One that ran years
// ahead while the key was made, and was then put right, must not keep the key for those years:
// the server dates every link as it is made, and two years later both say the key is old.
TEST_F(MerkleRefreshTaskTest, AKeyMadeWhileTheClockRanAheadIsReplacedOnceTheClockIsRight) {
  const UtcTime start = clock.UTCnow();
  server.TamperWithUser(alice, [dated = ToUnixNanos(start)](v1::SigchainBatchResult& result) {
    for (auto& link : *result.mutable_response()->mutable_user_chain()) {
      link.mutable_untrusted_ctime()->set_time(dated);
    }
  });
  clock.SetUtc(start + days(3650));
  ASSERT_EQ(RotationsAfter(days(0)), 1u);
  clock.SetUtc(start + days(1));
  ASSERT_EQ(RotationsAfter(days(0)), 1u);

  EXPECT_EQ(RotationsAfter(days(730)), 2u);
}

TEST_F(MerkleRefreshTaskTest, JudgesTheKeysAgeAgainOnceItMayRotate) {
  clock.Advance(days(365));
  WithTask([&](MerkleRefreshTask& task, const ContextPtr& ctx) {
    // Both found the key a year old before either had rotated it.
    const UserPtr seen = task.GetUserLoader()->LoadUser(ctx, LoadUserArg(alice).SetForceLatest());
    task.rotateDeviceKeyIfNeeded(ctx, *seen);
    task.rotateDeviceKeyIfNeeded(ctx, *seen);
  });
  EXPECT_EQ(server.CallCount("device/rotate"), 1u);
}

// The upgrade is judged on the chain the provisioning loaded, while a rotation was under way.
TEST_F(MerkleRefreshTaskTest, AnUpgradeThatARotationOvertookDoesNotRotateAgain) {
  laptop.options.enable_pqc = true;
  laptop.Restart();
  clock.Advance(days(365));
  auto& service = dynamic_cast<IServiceBase&>(laptop.service());
  DeviceKeyProvider& keys = service.GetDeviceKeyProvider();
  MerkleRefreshTask task(service.GCtx(), keys, /*retry_wait=*/{});
  const ContextPtr ctx = keys.WorkerCtx(SourceApplication::OV_SERVICE);
  const UserPtr seen = OnWorker(
      [&] { return task.GetUserLoader()->LoadUser(ctx, LoadUserArg(alice).SetForceLatest()); });

  laptop.app().web.Inject(WebLink::Fault::kHoldRequest, "device/rotate");
  Job refresh([&] { task.rotateDeviceKeyIfNeeded(ctx, *seen); });
  PumpUntil([&] { return laptop.app().web.held() == 1; }, "the rotation's post");
  const size_t fetches = server.CallCount("sigchainBatch");
  Job upgrade([&] {
    return service.GCtx()->GetUserActor()->EnsureDeviceIsProvisioned(
        keys.WorkerCtx(SourceApplication::OV_SERVICE), keys, /*allow_root=*/false,
        /*report=*/false);
  });
  PumpUntil([&] { return server.CallCount("sigchainBatch") > fetches; }, "the chain before");
  laptop.app().web.Release();
  refresh.Get();
  EXPECT_THAT(upgrade.Get(), Succeeds());
  EXPECT_EQ(server.CallCount("device/rotate"), 1u);
  EXPECT_TRUE(keys.GetDeviceKey()->HasPQ());
}

TEST_F(MerkleRefreshTaskTest, GivesUpAfterFiveAttempts) {
  server.FailNext("device/rotate", ApiError::Denied("not today"), ApiServer::kForever);
  EXPECT_EQ(RotationsAfter(days(365)), 5u);
  EXPECT_TRUE(laptop.app().HasLogged("unable to rotate device key: "));
}

TEST_F(MerkleRefreshTaskTest, TriesAgainWhenTheLoadCouldNotReplaceARevokedDevicesKeys) {
  ServiceClient phone(server, alice, {.name = "phone", .pq = false, .clock = &clock});
  phone.Enroll();
  laptop.Approve(phone);
  server.RevokeDevices(alice, {phone.device_id()});
  phone.Quit();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), ApiServer::kForever);
  laptop.Review();

  server.Behave();
  server.FailNext("puk/rotate", ApiError::Denied("not now"), 2);
  const uint64_t links = server.Seqno(alice);
  Refresh();
  EXPECT_EQ(server.Seqno(alice), links + 1);
}

TEST_F(MerkleRefreshTaskTest, DoesNothingForAGuest) {
  laptop.options.is_anonymous = true;
  laptop.Restart();
  const size_t fetches = server.CallCount("sigchainBatch");
  Refresh();
  EXPECT_EQ(server.CallCount("sigchainBatch"), fetches);
}

TEST_F(MerkleRefreshTaskTest, AsksALoneDeviceForABackupKeyOncePerNumberOfDevices) {
  EXPECT_EQ(BackupKeyPromptsAfter(days(4)), 0u);
  EXPECT_EQ(BackupKeyPromptsAfter(days(1)), 1u);
  EXPECT_EQ(BackupKeyPromptsAfter(days(1)), 1u);

  const OVDeviceID backup_key(Require(laptop.GenerateBackupKey()).device.device_id);
  EXPECT_EQ(BackupKeyPromptsAfter(days(0)), 1u);
  Require(laptop.RevokeDevice({backup_key}));
  EXPECT_EQ(BackupKeyPromptsAfter(days(0)), 2u);
}

TEST_F(MerkleRefreshTaskTest, AsksNoBackupKeyOfAUserWithoutAnActiveDevice) {
  const UserID bob("bob");
  server.AddUser({.uid = bob, .email = "bob@example.com"});
  ServiceClient bobs_laptop(server, bob, {.pq = false, .clock = &clock});
  bobs_laptop.Enroll();
  server.RevokeDevices(bob, {bobs_laptop.device_id()});
  bobs_laptop.Quit();

  clock.Advance(days(6));
  WithTask([&](MerkleRefreshTask& task, const ContextPtr& ctx) {
    const auto user = task.GetUserLoader()->LoadUser(ctx, LoadUserArg(bob).SetForceLatest());
    ASSERT_TRUE(user->GetActiveDevices().empty());
    task.notifyNeedBackupKey(ctx, *user);
  });
  EXPECT_TRUE(laptop.app().backup_key_prompts.empty());
}

}  // namespace
}  // namespace orvane::test
