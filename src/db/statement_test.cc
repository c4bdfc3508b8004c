/*
 * Runs the statement and transaction code against real encrypted files, with second connections
 * and threads to provoke locks. The fixture gives its tests a new directory, a file and one table,
 * and Refusal turns a thrown Error into its message, so that tests can compare text. A test that
 * holds the file's lock through another connection has to release it before it waits for a patient
 * writer to finish, or the writer runs into its timeout.
 */
#include "db/statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <future>
#include <iterator>

#include "db/transaction.h"
#include "testing/support/temp_dir.h"

namespace orvane::db {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr char kKey[] = "the first key";

// The message of the db::Error that `call` throws.
template <typename Call>
std::string Refusal(const Call& call) {
  // ErrorNoRows derives from Error, so its handler must come first, or an empty result would be
  // reported by message like the rest.
  try {
    call();
  } catch (const ErrorNoRows&) {
    return "no rows";
  } catch (const Error& error) {
    EXPECT_EQ(error.get_error_code(), ErrorCode::kDatabase);
    return error.get_error_msg();
  }
  return "accepted";
}

class DatabaseTest : public testing::Test {
 protected:
  DatabaseTest() { Exec(conn_, "CREATE TABLE t (name TEXT NOT NULL, value BLOB NOT NULL);"); }

  void Insert(const std::string& name) { Exec(conn_, "INSERT INTO t VALUES(?, ?)", name, Bytes()); }

  static std::vector<std::string> Names(Conn& conn) {
    std::vector<std::string> names;
    for (Stmt rows = Query(conn, "SELECT name FROM t ORDER BY name"); rows.Step();) {
      rows.Scan(names.emplace_back());
    }
    return names;
  }

  // Writes the number into the SQL itself, so that the column can hold values which T cannot
  // express, such as -1 for uint64_t.
  template <typename T>
  std::string ScanRefusal(const std::string& number) {
    return Refusal([&] {
      T out{};
      QueryRow(conn_, "SELECT " + number).Scan(out);
    });
  }

  // The order matters: the path is built from the directory and the connection opens the path.
  // They are destroyed in reverse, the connection before its directory.
  test::TempDir dir_;
  const std::string path_ = dir_.path() / "test.db";
  Conn conn_{path_.c_str(), kKey};
};

TEST_F(DatabaseTest, ValuesComeBackUnchanged) {
  // The length is given because the text holds a zero byte, at which the constructor would
  // otherwise stop after the first letter.
  const std::string raw_text("a\0\xff'b", 5);
  const Bytes blob = {0, 1, 255};
  std::string text;
  Bytes bytes;
  uint64_t big = 0;
  uint32_t small = 0;
  bool flag = false;
  QueryRow(conn_, "SELECT ?, ?, ?, ?, ?", raw_text, blob, uint64_t{INT64_MAX}, uint32_t{INT32_MAX},
           true)
      .Scan(text, bytes, big, small, flag);
  EXPECT_EQ(std::tie(text, bytes, big, small, flag),
            std::tuple(raw_text, blob, INT64_MAX, INT32_MAX, true));

  // Both columns are NOT NULL.
  Exec(conn_, "INSERT INTO t VALUES(?, ?)", std::string_view(), Bytes());
  QueryRow(conn_, "SELECT name, value FROM t").Scan(text, bytes);
  EXPECT_TRUE(text.empty() && bytes.empty());
}

TEST_F(DatabaseTest, RefusesWhatWouldLoseInformation) {
  EXPECT_EQ(Refusal([&] { Exec(conn_, "SELECT ?", uint32_t{1} << 31); }),
            "Unable to bind unsigned int to int, 2147483648 > 2147483647");
  EXPECT_THAT(Refusal([&] { Exec(conn_, "SELECT ?", uint64_t{1} << 63); }),
              HasSubstr("Unable to bind uint64_t to int64_t"));
  // One placeholder and two values: position 2 does not exist, so SQLite refuses the second bind.
  EXPECT_THAT(Refusal([&] { Exec(conn_, "SELECT ?", 1, 2); }), HasSubstr("Sqlite bind"));
  EXPECT_THAT(Refusal([&] { Exec(conn_, "SELECT 1; DROP TABLE t"); }),
              HasSubstr("consumed subset"));
  EXPECT_THAT(Refusal([&] { Exec(conn_, "SELEKT"); }), HasSubstr("Prepare: SELEKT: "));

  EXPECT_EQ(ScanRefusal<uint64_t>("-1"), "narrowing error when scanning to uint64_t");
  EXPECT_EQ(ScanRefusal<bool>("2"), "narrowing error when scanning to bool");
  // Cut to 32 bits, this would pass for 1.
  EXPECT_EQ(ScanRefusal<uint32_t>("4294967297"), "narrowing error when scanning to unsigned int");
  EXPECT_EQ(ScanRefusal<bool>("4294967297"), "narrowing error when scanning to bool");

  uint32_t a = 0, b = 0;
  EXPECT_EQ(Refusal([&] { QueryRow(conn_, "SELECT 1").Scan(a, b); }),
            "Too many arguments to Row::Scan got: 2 expected: 1");
}

TEST_F(DatabaseTest, ALockedRowDoesNotLookAbsent) {
  const auto query = [&] { QueryRow(conn_, "SELECT name FROM t"); };
  EXPECT_EQ(Refusal(query), "no rows");

  Insert("tail");
  Conn other(path_.c_str(), kKey);
  Exec(other, "BEGIN EXCLUSIVE");
  const ScopedNoBusyWait impatient(&conn_);
  EXPECT_THAT(Refusal(query), HasSubstr("Step did not return row or done: database is locked"));
}

// One scope that ends, on its thread, leaves another's, on another thread, in force.
TEST_F(DatabaseTest, AnImpatientScopeOutlastsAnotherThatEnds) {
  Conn other(path_.c_str(), kKey);
  Exec(other, "BEGIN EXCLUSIVE");
  const ScopedNoBusyWait stopping(&conn_);
  // get() waits for the thread, so the inner scope has ended before the insert is timed.
  std::async(std::launch::async, [&] { const ScopedNoBusyWait saving(&conn_); }).get();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(Refusal([&] { Insert("at once"); }), HasSubstr("database is locked"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, Conn::kDefaultBusyTimeout / 2);
}

TEST_F(DatabaseTest, WaitsForAnotherConnectionsLock) {
  Conn other(path_.c_str(), kKey);
  Exec(other, "BEGIN EXCLUSIVE");
  // On its own thread, since the insert returns only after the COMMIT that this one has yet to
  // send.
  auto write = std::async(std::launch::async, [&] { Insert("patient"); });
  EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  Exec(other, "COMMIT");
  write.get();
}

// A thread that would rather leave its write for later does not queue behind another thread's
// transaction that waits for another connection's lock.
TEST_F(DatabaseTest, AnImpatientThreadDoesNotWaitBehindAPatientOne) {
  Conn other(path_.c_str(), kKey);
  Exec(other, "BEGIN EXCLUSIVE");
  // Signals that the first thread's transaction holds the connection. Its BEGIN is deferred and
  // needs no file lock, so it succeeds under the exclusive one; only the insert waits.
  std::promise<void> begun;
  auto patient = std::async(std::launch::async, [&] {
    Transaction transaction(conn_);
    begun.set_value();
    Insert("patient");
    transaction.Commit();
  });
  begun.get_future().get();

  auto impatient = std::async(std::launch::async, [&] {
    const ScopedNoBusyWaitHere here(&conn_);
    return Refusal([&] { Insert("impatient"); });
  });
  // Kept in a variable and not asserted, so that the COMMIT below is reached either way and both
  // threads can finish.
  const bool answered =
      impatient.wait_for(Conn::kDefaultBusyTimeout / 4) == std::future_status::ready;
  EXPECT_TRUE(answered);
  Exec(other, "COMMIT");
  patient.get();
  const std::string refusal = impatient.get();
  // An insert that did queue may succeed after the COMMIT, so its text says nothing then.
  if (answered) EXPECT_THAT(refusal, HasSubstr("database is locked"));
}

TEST(BusySleepTest, AddsUpToTheTimeout) {
  for (const auto timeout : {0ms, 1ms, 230ms, 5000ms}) {
    std::chrono::milliseconds slept{};
    int retries = 0;
    for (; BusySleep(retries, timeout) > 0ms; ++retries) slept += BusySleep(retries, timeout);
    EXPECT_EQ(slept, timeout);
    // Compares two truths: 5000ms must take 59 retries, and the shorter timeouts must take another
    // number.
    EXPECT_EQ(retries == 59, timeout == 5000ms);
  }
}

TEST_F(DatabaseTest, OnlyACommittedTransactionCounts) {
  {
    Transaction abandoned(conn_);
    Insert("abandoned");
  }
  Transaction kept(conn_);
  Insert("kept");
  // The failed BEGIN must not roll back the transaction that made it fail.
  EXPECT_THROW(Transaction nested(conn_), Error);
  kept.Commit();
  EXPECT_EQ(Refusal([&] { kept.Commit(); }),
            "Trying to do transaction commit/rollback multiple times");
  EXPECT_THAT(Names(conn_), testing::ElementsAre("kept"));
}

TEST_F(DatabaseTest, AWriteSurvivesAnotherThreadsRollback) {
  // Declared outside the block: a future from std::async waits for its thread when destroyed, and
  // inside it would do so before doomed releases the connection that the thread needs.
  std::future<void> write;
  {
    Transaction doomed(conn_);
    Insert("doomed");
    write = std::async(std::launch::async, [&] { Insert("bystander"); });
    EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
  }
  write.get();
  EXPECT_THAT(Names(conn_), testing::ElementsAre("bystander"));
}

TEST_F(DatabaseTest, TheFileOpensOnlyWithItsLatestKey) {
  Insert("a very private name");
  conn_.Rekey("the second key");
  Insert("written afterwards");

  std::ifstream file(path_, std::ios::binary);
  const std::string contents(std::istreambuf_iterator<char>(file), {});
  ASSERT_FALSE(contents.empty());
  // The last two would show in a plain file: SQLite's header starts with its name, and the schema
  // table stores the CREATE text.
  for (const char* plain : {"private", "afterwards", "SQLite", "CREATE"}) {
    EXPECT_THAT(contents, Not(HasSubstr(plain)));
  }

  Conn old_key(path_.c_str(), kKey);
  // Opening with the old key succeeds; the first read is what fails.
  EXPECT_THROW(Names(old_key), Error);
  Conn new_key(path_.c_str(), "the second key");
  EXPECT_EQ(Names(new_key).size(), 2);

  Conn in_memory(kInMemory, kKey);
  Exec(in_memory, "CREATE TABLE t (name)");
  in_memory.Rekey("the second key");
  EXPECT_TRUE(Names(in_memory).empty());
}

TEST_F(DatabaseTest, RekeyingALockedFileFailsAndKeepsTheKey) {
  Conn other(path_.c_str(), kKey);
  Exec(other, "BEGIN EXCLUSIVE");
  const ScopedNoBusyWait impatient(&conn_);
  EXPECT_THROW(conn_.Rekey("the second key"), Error);
  Exec(other, "COMMIT");

  Insert("still readable");
  // This connection still uses the first key, so reading the new row shows that the file kept it.
  EXPECT_EQ(Names(other).size(), 1);
}

// SQLCipher reports none of these failures. The limits stop it at the start of its journal, half
// way through, and at the last page.
TEST_F(DatabaseTest, RekeyingOnAFullDiskFailsAndLaterWritesDoNoHarm) {
  Insert(std::string(20'000, 'x'));
  // By default the signal for exceeding the file size limit ends the process; when it is ignored,
  // the write fails with an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit unlimited;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);

  size_t rows = 1;
  const rlim_t size = std::filesystem::file_size(path_);
  for (const rlim_t room : {rlim_t{0}, size / 2, size}) {
    // Only the soft limit drops. The hard one stays, so the process may raise the soft one again.
    const rlimit full = {room, unlimited.rlim_max};
    setrlimit(RLIMIT_FSIZE, &full);
    const Status rekeyed = invokeWithErrorCapture("", [&] { conn_.Rekey("the second key"); });
    setrlimit(RLIMIT_FSIZE, &unlimited);
    EXPECT_TRUE(rekeyed.IsError()) << room;

    Insert(std::to_string(room));
    // A new connection reads the file, not what conn_ may have cached. The counts run 2, 3, 4.
    Conn reopened(path_.c_str(), kKey);
    EXPECT_EQ(Names(reopened).size(), ++rows) << room;
  }
}

}  // namespace
}  // namespace orvane::db
