#include "host/global_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/device_key_provider.h"
#include "db/statement.h"
#include "host/app_logger.h"
#include "host/contextified.h"
#include "host/user_database.h"
#include "keys/device_key.h"
#include "orvane/mail_types.h"
#include "testing/host/test_app.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"

namespace orvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

TEST(GlobalContextTest, NamesWhatIsMissing) {
  GlobalContext gctx;
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::NONE);
  EXPECT_THAT([&] { Contextified(&gctx).GetManager(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kMissingGlobalContextMember,
                          "GlobalContext: manager_ is a nullptr"));
  EXPECT_THAT([] { Contextified().GetLog(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kGlobalContext,
                          "GetLog: GlobalContext is nullptr"));
  EXPECT_THAT([&] { gctx.GetOVDeviceID(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kNoDeviceId));
  EXPECT_FALSE(Contextified().ManagerIsUsable(ctx) || Contextified(&gctx).ManagerIsUsable(ctx));

  ctx->Cancel();
  EXPECT_THROW(gctx.GetWorkerPool(ctx), ContextCanceledException);

  gctx.CheckMinManifestVersion();
  gctx.SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence::OBSOLETE);
  EXPECT_THAT([&] { gctx.CheckMinManifestVersion(); }, ThrowsError(ErrorCode::kUpgradeRequired));
}

TEST(GlobalContextTest, LogoutHandlersRunInOrderAndMayDeregister) {
  GlobalContext gctx;
  std::vector<std::string> called;
  const auto add = [&](const std::string& id) {
    gctx.RegisterOnLogoutAndDeprovisionHandler(id, [&, id](const ContextPtr&) {
      called.push_back(id);
      gctx.DeregisterOnLogoutAndDeprovisionHandler(id);
    });
  };
  add("b");
  add("a");
  EXPECT_THAT([&] { add("a"); }, ThrowsError(ErrorCode::kGeneric, ExtCode::kHandlerRegistration));

  gctx.OnLogoutAndDeprovision(Context::NewWorkerThreadContext(SourceApplication::NONE));
  EXPECT_THAT(called, ElementsAre("a", "b"));
  EXPECT_THROW(gctx.DeregisterOnLogoutAndDeprovisionHandler("a"), ClientException);
}

TEST(AppLoggerTest, PassesOnWhatMattersAndSurvivesAHostWithoutALog) {
  Machine machine;
  TestApp<> app(machine);
  WexaAppLogger logger(&app);
  for (int level = 0; level <= 6; ++level) LogUnlabeled(&logger, StrCat(level), LogLevel{level});
  const auto says = [](const char* text) { return testing::Field(&LogLine::text, text); };
  EXPECT_THAT(app.log.All(), ElementsAre(says("0"), says("4"), says("5")));

  IAppCommon without_log;
  WexaAppLogger unheard(&without_log);
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(LogUnlabeled(&unheard, "an error", LogLevel::kError));
  EXPECT_NO_THROW(LogUnlabeled(&unheard, "a note", LogLevel::kInfo));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvane: an error\n");
}

// A changed name would leave every existing database behind.
TEST(UserDatabaseTest, TheFileName) {
  const auto path = [](const char* dir, bool is_dev) {
    return getDBFilepath(dir, UserID("1234"), OVDeviceID("abcd"), is_dev).string();
  };
  EXPECT_EQ(path("/data/", false), "/data/orvane_3188d8a34e3f61221cddd29a7cc76604.enc.db");
  EXPECT_EQ(path("/data", true), "/data/dev-orvane_3188d8a34e3f61221cddd29a7cc76604.enc.db");
  EXPECT_EQ(path("", false) + path(":memory:", false), "");
}

// Each test starts from a file that holds one table, written under `provider_`'s key.
class SetDBTest : public testing::Test {
 protected:
  SetDBTest() { db::Exec(*Start(&provider_)->GetDBConn(), "CREATE TABLE tails (seqno)"); }

  std::unique_ptr<GlobalContext> Start(const DeviceKeyProvider* provider) {
    auto gctx = std::make_unique<GlobalContext>();
    gctx->SetLog(&log_);
    gctx->setUID(UserID("ann"));
    gctx->setOVDeviceID(OVDeviceID("laptop"));
    gctx->setDB(provider, dir_.path());
    return gctx;
  }

  bool FindsTheTable(const DeviceKeyProvider* provider) {
    bool found = false;
    db::QueryRow(*Start(provider)->GetDBConn(), "SELECT COUNT(*) FROM sqlite_master").Scan(found);
    return found;
  }

  std::vector<std::string> Complaints() const { return log_.Lines(LogLevel::kCritical); }

  TempDir dir_;
  RecordingLogger log_;
  const DeviceKeyProvider provider_{DeviceKey::KeyGen(false)};
  const std::filesystem::path file_ =
      getDBFilepath(dir_.path(), UserID("ann"), OVDeviceID("laptop"), true);
};

constexpr char kRemoving[] = "Unable to connect to SQLite db, removing database directory at ";

TEST_F(SetDBTest, SurvivesARestart) {
  EXPECT_TRUE(FindsTheTable(&provider_));
  EXPECT_THAT(Complaints(), IsEmpty());
}

TEST_F(SetDBTest, AnotherDeviceKeyStartsANewFile) {
  const DeviceKeyProvider other(DeviceKey::KeyGen(false));
  db::Exec(*Start(&other)->GetDBConn(), "CREATE TABLE tails (seqno)");
  EXPECT_TRUE(FindsTheTable(&other));
  EXPECT_THAT(Complaints(), ElementsAre(StartsWith(kRemoving)));
}

TEST_F(SetDBTest, ADamagedFileIsReplaced) {
  std::ofstream(file_) << std::string(4096, 'x');
  EXPECT_FALSE(FindsTheTable(&provider_));
  EXPECT_THAT(Complaints(), ElementsAre(StartsWith(kRemoving)));
}

TEST_F(SetDBTest, AThrowawayKeyLeavesTheFileAlone) {
  const DeviceKeyProvider without_key;
  EXPECT_THAT([&] { Start(&without_key); }, ThrowsError(ErrorCode::kGeneric, ExtCode::kDatabase));
  EXPECT_THAT(Complaints(), IsEmpty());
  EXPECT_TRUE(FindsTheTable(&provider_));
}

// What the host hears of a file that cannot be opened, in place of a database in memory that would
// forget the chain tails. Sits out the whole busy timeout.
TEST_F(SetDBTest, AFileThatCannotBeOpenedFailsAndIsKept) {
  {
    const auto other_process = Start(&provider_);
    db::Exec(*other_process->GetDBConn(), "BEGIN EXCLUSIVE");
    EXPECT_THAT([&] { Start(&provider_); }, ThrowsError(ErrorCode::kTransient, ExtCode::kDatabase));
  }
  EXPECT_TRUE(FindsTheTable(&provider_));

  const TempDir parent;
  const std::filesystem::path missing = parent.path() / "not made yet";
  for (const auto& dir : {missing.string(), (missing / "nor this").string()}) {
    auto gctx = std::make_unique<GlobalContext>();
    gctx->SetLog(&log_);
    gctx->setUID(UserID("ann"));
    gctx->setOVDeviceID(OVDeviceID("laptop"));
    EXPECT_THAT([&] { gctx->setDB(&provider_, dir); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kDataFolderUnusable, dir));
    EXPECT_FALSE(gctx->HasDBConn());
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orvane::test
