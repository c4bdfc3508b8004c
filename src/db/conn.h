#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/bytes.h"

struct sqlite3;

namespace orvane::db {

inline constexpr char kInMemory[] = ":memory:";

// Keeps every other thread off a connection. A thread may hold it more than once.
using ConnLock = std::unique_lock<std::recursive_mutex>;

// An open SQLCipher database. Several threads may use it at once. Failures throw db::Error.
class Conn {
 public:
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

  // Does not read the file: a wrong key shows at the first statement.
  Conn(const char* path, ByteView key);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Encrypts every page anew, while other threads and connections wait. If it throws, the file and
  // this connection both still have the old key. A database in memory keeps its key.
  void Rekey(ByteView key);

  // A database in memory lives and dies with the connection; no file holds it.
  bool InMemory() const { return path_ == kInMemory; }

  // Sets how long a statement waits for another connection's lock. Zero also ends the waits that
  // are under way. While a ScopedNoBusyWait lives, no statement waits, whatever is set here; nor
  // does one of the thread that holds a ScopedNoBusyWaitHere.
  void setGuardedSlot(std::chrono::milliseconds busy_timeout) { busy_timeout_ = busy_timeout; }

  // On a thread that holds a ScopedNoBusyWaitHere of this connection, throws a busy db::Error at
  // once where another thread holds the connection: its transaction may itself be waiting for
  // another connection's lock.
  [[nodiscard]] ConnLock Lock();
  // Good only while the lock is held.
  sqlite3* handle() const { return handle_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* handle) const;
  };

  friend class ScopedNoBusyWait;
  friend class ScopedNoBusyWaitHere;

  static int BusyTimeoutHandler(void* conn, int retries);
  // Whether a ScopedNoBusyWaitHere of this connection lives on the calling thread.
  bool noWaitHere() const;

  // Through `vfs`, or SQLite's default file layer.
  Conn(const char* path, ByteView key, const char* vfs);

  void open(const char* vfs);
  void tryRekey(ByteView key);

  const std::string path_;
  // Not SQLite's own mutex of the connection, as a failed Rekey replaces the connection.
  std::recursive_mutex mutex_;
  SecretBytes key_;
  std::atomic<std::chrono::milliseconds> busy_timeout_ = kDefaultBusyTimeout;
  // The ScopedNoBusyWaits alive, on any thread: the first one that ends leaves the others in force.
  std::atomic<int> no_wait_scopes_ = 0;
  std::unique_ptr<sqlite3, Close> handle_;
};

// While it lives, statements of every thread give up at once on a locked database, and waits under
// way end, so that a shutdown never waits for one. `conn` may be null.
class ScopedNoBusyWait {
 public:
  explicit ScopedNoBusyWait(Conn* conn) : conn_(conn) {
    if (conn_) ++conn_->no_wait_scopes_;
  }
  ScopedNoBusyWait(const ScopedNoBusyWait&) = delete;
  ScopedNoBusyWait& operator=(const ScopedNoBusyWait&) = delete;
  ~ScopedNoBusyWait() {
    if (conn_) --conn_->no_wait_scopes_;
  }

 private:
  Conn* const conn_;
};

// While it lives, the statements that the calling thread runs on `conn` give up at once on a locked
// database, or on a connection that another thread holds; those of other threads wait as ever. For
// a write that this thread may as well leave for later: it has no say in whether another's write is
// worth the wait. `conn` may be null.
class ScopedNoBusyWaitHere {
 public:
  explicit ScopedNoBusyWaitHere(const Conn* conn);
  ScopedNoBusyWaitHere(const ScopedNoBusyWaitHere&) = delete;
  ScopedNoBusyWaitHere& operator=(const ScopedNoBusyWaitHere&) = delete;
  ~ScopedNoBusyWaitHere();

 private:
  const Conn* const conn_;
};

// How long to sleep after `retries` earlier sleeps for the same lock; zero to give up.
std::chrono::milliseconds BusySleep(int retries, std::chrono::milliseconds timeout);

}  // namespace orvane::db
