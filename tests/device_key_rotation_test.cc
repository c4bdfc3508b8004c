// Replacing the device key, with the application cut off at every step of it.

#include <filesystem>
#include <utility>

#include "db/statement.h"
#include "service/service.h"
#include "tests/alice_fixture.h"

namespace orvane::test {
namespace {

constexpr char kRotate[] = "device/rotate";

class DeviceKeyRotationTest : public AliceFixture {
 protected:
  DeviceKeyRotationTest() {
    laptop.Enroll();
    id = laptop.device_id();
    old_key = SigningKeyOf(laptop);
  }

  void LoseWrites(bool lose) {
    laptop.machine.secrets.ignore_writes = lose;
    laptop.machine.dedicated_secrets.ignore_writes = lose;
  }

  void RotateUntilHeld(WebLink::Fault fault) {
    laptop.app().web.Inject(fault, kRotate);
    laptop.service().RotateDeviceKey("never answered");
    PumpUntil([&] { return laptop.app().web.held() == 1; });
  }

  // The key that the laptop has after a restart. It must still be able to sign links with it.
  std::string KeyAfterRestart() {
    laptop.Quit();
    LoseWrites(false);
    laptop.Restart();
    EXPECT_EQ(laptop.device_id(), id);
    EXPECT_TRUE(Require(laptop.DeviceIsProvisioned()));
    EXPECT_THAT(laptop.RotatePUK(), Succeeds());
    return SigningKeyOf(laptop);
  }

  OVDeviceID id;
  std::string old_key;
};

TEST_F(DeviceKeyRotationTest, StoppedBeforeTheNewKeyIsStoredLeavesTheOldKey) {
  LoseWrites(true);
  EXPECT_TRUE(laptop.RotateDeviceKey().IsError());
  EXPECT_EQ(server.CallCount(kRotate), 0u);
  EXPECT_EQ(KeyAfterRestart(), old_key);
}

TEST_F(DeviceKeyRotationTest, StoppedBeforeTheServerHasTheLinkLeavesTheOldKey) {
  RotateUntilHeld(WebLink::Fault::kHoldRequest);
  EXPECT_EQ(KeyAfterRestart(), old_key);
}

TEST_F(DeviceKeyRotationTest, StoppedBeforeTheServersAnswerLeavesTheNewKey) {
  RotateUntilHeld(WebLink::Fault::kHoldAnswer);
  EXPECT_NE(KeyAfterRestart(), old_key);
}

TEST_F(DeviceKeyRotationTest, StoppedBeforeTheOldKeyIsErasedLeavesTheNewKey) {
  server.BeforeCall(kRotate, [&](const ApiCall&) { LoseWrites(true); });
  EXPECT_THAT(laptop.RotateDeviceKey(), Succeeds());
  EXPECT_NE(KeyAfterRestart(), old_key);
}

TEST_F(DeviceKeyRotationTest, AProvisioningCheckInTheMiddleOfOneLogsNobodyOut) {
  RotateUntilHeld(WebLink::Fault::kHoldAnswer);
  const size_t loads = server.CallCount("sigchainBatch");
  laptop.service().DeviceIsProvisioned("check");
  PumpUntil([&] { return server.CallCount("sigchainBatch") > loads; });
  laptop.app().web.Release();

  EXPECT_TRUE(Require(laptop.app().answers.Take<ErrorOrResult<bool>>("check")));
  EXPECT_TRUE(laptop.app().logouts.empty());
  EXPECT_NE(KeyAfterRestart(), old_key);
}

TEST_F(DeviceKeyRotationTest, AProvisioningCheckCompletesOneThatOnlySeemedToFail) {
  server.ReplaceNextAnswer(kRotate, ApiError::BadRequest("lost").ToAnswer());
  EXPECT_TRUE(laptop.RotateDeviceKey().IsError());

  EXPECT_THAT(laptop.EnsureDeviceIsProvisioned(), Succeeds());
  EXPECT_TRUE(laptop.app().logouts.empty());
  EXPECT_TRUE(laptop.app().HasLogged("rekeying sqlite DB"));
  EXPECT_NE(KeyAfterRestart(), old_key);
}

// With post-quantum keys turned off, a device whose history holds post-quantum generations makes no
// key without a post-quantum part to hand them to: the rotation, and a backup key, are refused
// before anything is stored or sent, with a message that says what is needed. Turned on again, the
// device still has its key, and rotates it.
TEST_F(DeviceKeyRotationTest, AKeyThatWouldWeakenThePostQuantumHistoryIsNeitherMadeNorStored) {
  laptop.options.enable_pqc = false;
  laptop.Restart();
  const auto stores = [&] {
    return std::pair(laptop.machine.secrets.entries(), laptop.machine.dedicated_secrets.entries());
  };
  const auto before = stores();
  const auto expect_refused = [&](const auto& outcome, const char* path, const char* needs) {
    SCOPED_TRACE(path);
    EXPECT_THAT(outcome, FailsWith(ErrorCode::kPostQuantumMismatch, needs));
    EXPECT_THAT(outcome, FailsWith(ErrorCode::kPostQuantumMismatch, "history holds post-quantum"));
    EXPECT_EQ(server.CallCount(path), 0u);
  };
  expect_refused(laptop.RotateDeviceKey(), kRotate,
                 "its new key must have a post-quantum part too");
  expect_refused(laptop.GenerateBackupKey(), "device/addAndApprove",
                 "a backup key must have a post-quantum part too");
  EXPECT_TRUE(stores() == before) << "a record was stored for a key that was never posted";

  laptop.options.enable_pqc = true;
  EXPECT_EQ(KeyAfterRestart(), old_key);
  EXPECT_THAT(laptop.RotateDeviceKey(), Succeeds());
  EXPECT_NE(SigningKeyOf(laptop), old_key);
}

// The file is still under the key before, which only the stored record keeps, when the data folder
// is missing for one start.
TEST_F(DeviceKeyRotationTest, AStartWithoutTheDataFolderAfterOneThatSeemedToFailKeepsTheDatabase) {
  const auto database = [&]() -> db::Conn& {
    return *static_cast<Service&>(laptop.service()).GCtx()->GetDBConn();
  };
  db::Exec(database(), "CREATE TABLE marker AS SELECT 'kept' AS note");
  server.ReplaceNextAnswer(kRotate, ApiError::BadRequest("lost").ToAnswer());
  EXPECT_TRUE(laptop.RotateDeviceKey().IsError());

  laptop.Quit();
  const std::filesystem::path folder = laptop.machine.data_dir.path();
  const std::filesystem::path moved = folder.string() + ".moved";
  std::filesystem::rename(folder, moved);
  laptop.Start();
  const SignInResult refused = laptop.SignIn();
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.message, ::testing::HasSubstr("cannot be opened in the data folder"));
  std::filesystem::rename(moved, folder);

  EXPECT_NE(KeyAfterRestart(), old_key);
  EXPECT_FALSE(laptop.app().HasLogged("the database opens under no device key"));
  std::string note;
  db::QueryRow(database(), "SELECT note FROM marker").Scan(note);
  EXPECT_EQ(note, "kept");
}

TEST_F(DeviceKeyRotationTest, TwoInARowKeepTheDatabaseAndWithItTheDefenceAgainstRollback) {
  EXPECT_THAT(laptop.RotateDeviceKey(), Succeeds());
  EXPECT_THAT(laptop.RotateDeviceKey(), Succeeds());
  const std::string new_key = SigningKeyOf(laptop);
  EXPECT_NE(new_key, old_key);
  Require(laptop.RenameDevice("renamed"));
  Require(laptop.GetIdentityAndDevices());

  const KeyServer::Snapshot truth = server.Save();
  const uint64_t links = server.Seqno(alice);
  server.RollBack(ChainType::USER, alice.str(), links - 1);
  laptop.Restart();
  EXPECT_EQ(Require(laptop.GetIdentityAndDevices()).seqno, links);
  server.Restore(truth);
  EXPECT_EQ(KeyAfterRestart(), new_key);
}

TEST_F(DeviceKeyRotationTest, AYearOnTheKeyIsReplacedUnasked) {
  // The pending refresh is overdue after this, wherever in its interval the timer was.
  clock.Advance(std::chrono::days(366));
  laptop.app().AwaitLog("rekeying sqlite DB");
  EXPECT_EQ(server.CallCount(kRotate), 1u);
  EXPECT_NE(KeyAfterRestart(), old_key);
}

}  // namespace
}  // namespace orvane::test
