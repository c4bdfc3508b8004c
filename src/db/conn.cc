#include "db/conn.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <gsl/narrow>
#include <numeric>
#include <thread>
#include <vector>

#include "db/statement.h"

// SQLCipher's archive reaches the C library's stdout and stderr through these two, which only this
// library sees (tools/sqlcipher_archive says why). Here, because every program that links the
// archive links this file.
extern "C" {
__attribute__((visibility("hidden"))) FILE* orvane_sqlcipher_stdout = stdout;
__attribute__((visibility("hidden"))) FILE* orvane_sqlcipher_stderr = stderr;
}

namespace orvane::db {
namespace {

constexpr int kRekeyAttempts = 3;
// For a look at a file on which this process holds the lock.
constexpr char kVfsWithoutLocks[] = "unix-none";
constexpr char kReadSchema[] = "SELECT 1 FROM sqlite_master";

void Check(int result_code, const char* operation) {
  if (result_code != SQLITE_OK) throw Error(operation, result_code);
}

// Keeps every other connection, of any process, off the file from one transaction to the next.
class FileLock {
 public:
  explicit FileLock(Conn& conn) : conn_(conn) {
    Exec(conn, "BEGIN EXCLUSIVE");
    sqlite3_exec(conn.handle(), "PRAGMA locking_mode=EXCLUSIVE; ROLLBACK", nullptr, nullptr,
                 nullptr);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  ~FileLock() {
    sqlite3_exec(conn_.handle(), "PRAGMA locking_mode=NORMAL", nullptr, nullptr, nullptr);
    // The lock goes with the next access to the file.
    sqlite3_exec(conn_.handle(), kReadSchema, nullptr, nullptr, nullptr);
  }

 private:
  Conn& conn_;
};

}  // namespace

Conn::Conn(const char* path, ByteView key) : Conn(path, key, nullptr) {}

Conn::Conn(const char* path, ByteView key, const char* vfs) : path_(path), key_(key) {
  Check(sqlite3_initialize(), "Sqlite init");
  open(vfs);
}

void Conn::open(const char* vfs) {
  handle_.reset();
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(path_.c_str(), &handle, kFlags, vfs);
  handle_.reset(handle);  // A failed open leaves a handle too.
  Check(opened, "Sqlite open");

  sqlite3_busy_handler(handle, BusyTimeoutHandler, this);
  Check(sqlite3_key(handle, key_.data(), gsl::narrow<int>(key_.size())), "Sqlite key");
}

void Conn::Rekey(ByteView key) {
  if (path_ == kInMemory) return;
  const ConnLock lock = Lock();
  for (int attempt = 1;; ++attempt) {
    try {
      tryRekey(key);
      key_ = SecretBytes(key);
      return;
    } catch (const Error&) {
      if (attempt == kRekeyAttempts) throw;
    }
  }
}

// sqlite3_rekey reports success whatever happens. When it has failed, the connection goes on to
// write under the new key to a file that is under the old one, which destroys the file.
void Conn::tryRekey(ByteView key) {
  const FileLock file_lock(*this);
  try {
    Check(sqlite3_rekey(handle(), key.data(), gsl::narrow<int>(key.size())), "Sqlite rekey");
    Conn probe(path_.c_str(), key, kVfsWithoutLocks);
    Exec(probe, kReadSchema);
  } catch (const Error&) {
    open(nullptr);
    throw;
  }
}

void Conn::Close::operator()(sqlite3* handle) const { sqlite3_close(handle); }

namespace {

// The connections of the ScopedNoBusyWaitHeres alive on this thread, one entry for each.
thread_local std::vector<const Conn*> t_no_wait_here;

}  // namespace

ScopedNoBusyWaitHere::ScopedNoBusyWaitHere(const Conn* conn) : conn_(conn) {
  if (conn_) t_no_wait_here.push_back(conn_);
}

ScopedNoBusyWaitHere::~ScopedNoBusyWaitHere() {
  if (!conn_) return;
  t_no_wait_here.erase(std::find(t_no_wait_here.begin(), t_no_wait_here.end(), conn_));
}

ConnLock Conn::Lock() {
  if (!noWaitHere()) return ConnLock(mutex_);
  ConnLock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) throw Error("Sqlite: another thread holds the connection", SQLITE_BUSY);
  return lock;
}

bool Conn::noWaitHere() const {
  return std::find(t_no_wait_here.begin(), t_no_wait_here.end(), this) != t_no_wait_here.end();
}

// SQLite calls it on the thread that runs the statement.
int Conn::BusyTimeoutHandler(void* conn, int retries) {
  const Conn& self = *static_cast<Conn*>(conn);
  const auto sleep = self.no_wait_scopes_ > 0 || self.noWaitHere()
                         ? std::chrono::milliseconds(0)
                         : BusySleep(retries, self.busy_timeout_);
  std::this_thread::sleep_for(sleep);
  return sleep.count() > 0 ? 1 : 0;
}

std::chrono::milliseconds BusySleep(int retries, std::chrono::milliseconds timeout) {
  // The last one repeats.
  constexpr std::array<int64_t, 12> kSleeps = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const int step = std::clamp<int>(retries, 0, kSleeps.size() - 1);
  const int64_t slept = std::accumulate(kSleeps.begin(), kSleeps.begin() + step, int64_t{0}) +
                        (retries - step) * kSleeps.back();
  return std::chrono::milliseconds(std::clamp<int64_t>(timeout.count() - slept, 0, kSleeps[step]));
}

}  // namespace orvane::db
