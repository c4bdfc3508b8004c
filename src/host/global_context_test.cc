#include "host/global_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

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
  gctx.SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence::OBSOLETE, "acme", 2);
  EXPECT_THAT([&] { gctx.CheckMinManifestVersion(); }, ThrowsError(ErrorCode::kUpgradeRequired));
  // An older copy of that account says nothing; the same copy again does.
  gctx.SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence::OKAY, "acme", 1);
  EXPECT_EQ(gctx.GetManifestVersionObsolescence(), wmail::ManifestVersionObsolescence::OBSOLETE);
  gctx.SetManifestVersionObsolescence(wmail::ManifestVersionObsolescence::OKAY, "acme", 2);
  EXPECT_EQ(gctx.GetManifestVersionObsolescence(), wmail::ManifestVersionObsolescence::OKAY);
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

  std::unique_ptr<GlobalContext> Start(const DeviceKeyProvider* provider,
                                       bool keep_unreadable = false) {
    auto gctx = std::make_unique<GlobalContext>();
    gctx->SetLog(&log_);
    gctx->setUID(UserID("ann"));
    gctx->setOVDeviceID(OVDeviceID("laptop"));
    gctx->setDB(provider, dir_.path(), keep_unreadable);
    return gctx;
  }

  uint64_t CountTables(const DeviceKeyProvider* provider) {
    uint64_t tables = 0;
    db::QueryRow(*Start(provider)->GetDBConn(), "SELECT COUNT(*) FROM sqlite_master").Scan(tables);
    return tables;
  }
  bool FindsTheTable(const DeviceKeyProvider* provider) { return CountTables(provider) > 0; }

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

// While it lives, runs `between` at the first statement of the `which`-th connection that is
// opened to the file named `name`, before that statement reads the file.
class Interleaving {
 public:
  Interleaving(std::string name, int which, std::function<void()> between)
      : name_(std::move(name)), which_(which), between_(std::move(between)) {
    current_ = this;
    sqlite3_auto_extension(entry());
  }
  Interleaving(const Interleaving&) = delete;
  Interleaving& operator=(const Interleaving&) = delete;
  ~Interleaving() {
    sqlite3_cancel_auto_extension(entry());
    current_ = nullptr;
  }

  bool happened() const { return !between_; }

 private:
  static void (*entry())() { return reinterpret_cast<void (*)()>(&OnOpen); }

  static int OnOpen(sqlite3* db, char** /*error*/, const sqlite3_api_routines* /*api*/) {
    Interleaving* const in = current_;
    const char* const file = sqlite3_db_filename(db, "main");
    if (in == nullptr || file == nullptr || std::filesystem::path(file).filename() != in->name_ ||
        ++in->opened_ != in->which_) {
      return SQLITE_OK;
    }
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        +[](unsigned, void* arg, void*, void*) -> int {
          if (const auto run = std::exchange(static_cast<Interleaving*>(arg)->between_, nullptr)) {
            run();
          }
          return 0;
        },
        in);
    return SQLITE_OK;
  }

  static inline Interleaving* current_ = nullptr;
  const std::string name_;
  const int which_;
  std::function<void()> between_;
  int opened_ = 0;
};

// Two processes of the user that start at once on a new folder both make the file: one connection
// is keyed while the file is still empty, and reads it only once the other has written it under
// its own salt. That file is neither damaged nor re-keyed, and what the other wrote stays. A
// sign-in keeps a file that it found under no key, or did not find, as the second row does.
TEST_F(SetDBTest, TwoConnectionsThatMakeTheFileAtOnceKeepWhatEitherWrites) {
  const auto write = [](GlobalContext& gctx) {
    db::Exec(*gctx.GetDBConn(), "CREATE TABLE tails (seqno)");
  };
  for (const bool keep_unreadable : {false, true}) {
    for (const int delayed : {1, 2}) {
      SCOPED_TRACE(StrCat(delayed == 1 ? "the first reads after the second has written"
                                       : "the second reads after the first has written",
                          keep_unreadable ? ", keeping what does not open" : ""));
      std::filesystem::remove(file_);
      std::unique_ptr<GlobalContext> first, second;
      const Interleaving interleaving(file_.filename(), delayed, [&] {
        if (delayed == 1) {
          second = Start(&provider_, keep_unreadable);
          write(*second);
        } else {
          write(*first);
        }
      });
      EXPECT_NO_THROW(first = Start(&provider_, keep_unreadable));
      if (!second) EXPECT_NO_THROW(second = Start(&provider_, keep_unreadable));
      EXPECT_TRUE(interleaving.happened());

      EXPECT_TRUE(FindsTheTable(&provider_));
      EXPECT_THAT(Complaints(), IsEmpty());
    }
  }

  // Both are open before either writes.
  std::filesystem::remove(file_);
  {
    const auto first = Start(&provider_), second = Start(&provider_);
    write(*first);
    EXPECT_NO_THROW(db::Exec(*second->GetDBConn(), "CREATE TABLE heads (seqno)"));
  }
  EXPECT_THAT(Complaints(), IsEmpty());

  // A look for the key of a file that another process has only just made, as a sign-in takes.
  std::filesystem::remove(file_);
  std::ofstream(file_).flush();
  std::unique_ptr<GlobalContext> maker;
  const Interleaving interleaving(file_.filename(), 1, [&] {
    maker = Start(&provider_);
    write(*maker);
  });
  EXPECT_EQ(FindKeyOfFile(file_, DeriveDatabaseKey(*provider_.GetDeviceKey()), {}, &log_),
            FileKey::kKey);
  EXPECT_TRUE(interleaving.happened());
}

// Two processes of the user that start at once on a damaged file both make it anew. The one that
// finds it damaged second must not remove the file that the first has made since: that one would go
// on writing to a file that no longer has a name, and lose all it writes. The second is held as it
// opens the damaged file: SQLite reads the schema before any statement runs, so the hook is the
// open itself.
TEST_F(SetDBTest, TwoConnectionsThatReplaceADamagedFileAtOnceKeepWhatEitherWrites) {
  std::ofstream(file_) << std::string(4096, 'x');
  static std::function<void()> at_open;
  const auto hook = +[](sqlite3*, char**, const sqlite3_api_routines*) -> int {
    if (const auto run = std::exchange(at_open, nullptr)) run();
    return SQLITE_OK;
  };
  std::unique_ptr<GlobalContext> first;
  at_open = [&] {
    first = Start(&provider_);
    db::Exec(*first->GetDBConn(), "CREATE TABLE tails (seqno)");
  };
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook));
  const auto second = Start(&provider_);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(hook));
  ASSERT_TRUE(first);
  EXPECT_TRUE(FindsTheTable(&provider_));
}

// A connection that is remaking the file holds the data folder's lock while it removes the damaged
// one, and whoever finds the file damaged meanwhile waits for it. At the end of the wait the file
// is kept and the start fails as for a busy file. Sits out the wait.
TEST_F(SetDBTest, ADamagedFileIsRemovedOnlyUnderTheFolderLock) {
  std::ofstream(file_) << std::string(4096, 'x');
  const int folder = open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  EXPECT_THAT([&] { Start(&provider_); }, ThrowsError(ErrorCode::kTransient, ExtCode::kDatabase));
  EXPECT_EQ(std::filesystem::file_size(file_), 4096u);
  close(folder);
  EXPECT_FALSE(FindsTheTable(&provider_));
  EXPECT_THAT(Complaints(),
              ElementsAre(StartsWith("Unable to connect to SQLite db: "), StartsWith(kRemoving)));
}

// A process killed while it made the file leaves its first page, under its own salt, and the
// journal that takes that page back. The next connection is keyed under that salt, and then finds
// the file empty once the journal is played back; one opened after it makes the file under a salt
// of its own. Neither may be left with a file that it cannot read.
TEST_F(SetDBTest, ConnectionsAfterAProcessKilledWhileMakingTheFileBothWork) {
  std::filesystem::remove(file_);
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    try {
      db::Conn conn(file_.c_str(), DeriveDatabaseKey(*provider_.GetDeviceKey()));
      db::Exec(conn, "PRAGMA cache_size = 2");
      db::Exec(conn, "PRAGMA cache_spill = 2");
      db::Exec(conn, "BEGIN");
      db::Exec(conn, "CREATE TABLE filler (x)");
      // More than the cache holds, so that pages reach the file before the commit.
      for (int i = 0; i < 2000; ++i) db::Exec(conn, "INSERT INTO filler VALUES (randomblob(2000))");
      // Gone before the connection could take the pages back.
      _exit(0);
    } catch (...) {
      // A child that failed before its kill tells the parent by its status.
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(std::filesystem::file_size(file_), 0u);
  ASSERT_TRUE(std::filesystem::exists(file_.string() + "-journal"));

  const auto first = Start(&provider_);
  const auto second = Start(&provider_);
  EXPECT_NO_THROW(db::Exec(*second->GetDBConn(), "CREATE TABLE heads (seqno)"));
  EXPECT_NO_THROW(db::Exec(*first->GetDBConn(), "CREATE TABLE tails (seqno)"));
  EXPECT_EQ(CountTables(&provider_), 2u);
  EXPECT_THAT(Complaints(), IsEmpty());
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
