#include "host/user_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "core/exceptions.h"
#include "core/hex.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "db/statement.h"
#include "db/transaction.h"
#include "host/app_logger.h"
#include "keys/device_key.h"

namespace orvane {
namespace {

// Reading the schema is what shows whether the key fits.
std::unique_ptr<db::Conn> OpenAndProbe(
    const std::filesystem::path& path, ByteView key,
    std::chrono::milliseconds busy_timeout = db::Conn::kDefaultBusyTimeout) {
  auto conn = std::make_unique<db::Conn>(path.c_str(), key);
  conn->setGuardedSlot(busy_timeout);
  db::Exec(*conn, "SELECT 1 FROM sqlite_master;");
  conn->setGuardedSlot(db::Conn::kDefaultBusyTimeout);
  return conn;
}

// A connection takes the salt of its key from the file's first page, or draws one of its own while
// the file has none. So a file that another connection, of this process or another, makes at the
// same time may be empty when this one is keyed, and under the other's salt when this one reads it:
// such a file is not damaged, and a new connection reads it.
bool HasNoPage(const std::filesystem::path& path) {
  std::error_code failure;
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  return failure || size == 0;
}

// Thrown by an open that found the file with no page although it had one when the open began.
struct LostItsFirstPage {};

// Runs `open`, which is told whether the file had no page, again while a file that had none cannot
// be read, or the file lost its page as it was read.
template <typename Open>
auto ReadingItsSalt(const std::filesystem::path& path, const Open& open) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const bool had_no_page = HasNoPage(path);
    try {
      return open(had_no_page);
    } catch (const db::Error& error) {
      if (!error.IsUnreadable() || !had_no_page || attempt == kAttempts) throw;
    } catch (const LostItsFirstPage&) {
      if (attempt == kAttempts) {
        throw db::Error("Sqlite open: the file lost its first page as it was read", SQLITE_BUSY);
      }
    }
  }
}

// False if the file does not open under `key`; throws for any other failure.
bool OpensUnder(const std::filesystem::path& path, ByteView key,
                std::chrono::milliseconds busy_timeout = db::Conn::kDefaultBusyTimeout) {
  try {
    return ReadingItsSalt(path,
                          [&](bool) { return OpenAndProbe(path, key, busy_timeout) != nullptr; });
  } catch (const db::Error& error) {
    if (!error.IsUnreadable()) throw;
    return false;
  }
}

// Writes the first page, which holds the salt, of a file that has none, so that no connection keyed
// later draws a salt of its own. One that another connection has written first cannot be read here.
void WriteFirstPage(db::Conn& conn) {
  db::InImmediateTransaction(conn, [&] {
    uint64_t pages = 0;
    db::QueryRow(conn, "PRAGMA page_count").Scan(pages);
    if (pages == 0) db::Exec(conn, "PRAGMA user_version = 0");
  });
}

// The connection that is used, to a file that another may be making. A process that died as it
// made the file leaves the first page and the journal that takes it back, and the first read plays
// that back: a connection keyed under the salt of that page must not be used, as the next one to
// write the first page draws a salt of its own. Whether the file still has a page is read with the
// schema, so that no other connection writes the first page in between.
std::unique_ptr<db::Conn> OpenForUse(const std::filesystem::path& path, ByteView key) {
  return ReadingItsSalt(path, [&](bool had_no_page) {
    auto conn = std::make_unique<db::Conn>(path.c_str(), key);
    uint64_t pages = 0;
    {
      db::Transaction read(*conn);
      db::Exec(*conn, "SELECT 1 FROM sqlite_master;");
      db::QueryRow(*conn, "PRAGMA page_count").Scan(pages);
      read.Commit();
    }
    if (pages == 0 && !had_no_page) throw LostItsFirstPage();
    if (had_no_page) WriteFirstPage(*conn);
    return conn;
  });
}

// Held by every connection while it looks whether to remove the file, and removes it, so that none
// removes a file that another has made since the first found the old one unreadable. It is the
// folder's lock, not the file's: closing a descriptor of the file would end every lock that SQLite
// holds on it for the connections of this process.
class FolderLock {
 public:
  // A holder reads the file once, waiting up to the busy timeout for another connection's lock, so
  // this waits for two such reads and then gives up as if the file itself were busy.
  static constexpr std::chrono::milliseconds kTimeout = 2 * db::Conn::kDefaultBusyTimeout;

  explicit FolderLock(const std::filesystem::path& folder)
      : fd_(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) Fail("couldn't open the data folder to lock it: ", errno);
    for (int retries = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0;) {
      const int failure = errno;
      if (failure == EINTR) continue;
      if (failure != EWOULDBLOCK) Fail("couldn't lock the data folder: ", failure);
      const std::chrono::milliseconds sleep = db::BusySleep(retries++, kTimeout);
      if (sleep.count() == 0) {
        ::close(fd_);
        throw db::Error("Sqlite open: another process is remaking the file", SQLITE_BUSY);
      }
      std::this_thread::sleep_for(sleep);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { ::close(fd_); }

 private:
  [[noreturn]] void Fail(const char* what, int failure) {
    if (fd_ >= 0) ::close(fd_);
    OV_THROW(kGeneric, kDataFolderUnusable, what, std::generic_category().message(failure));
  }

  const int fd_;
};

std::unique_ptr<db::Conn> OpenFile(const std::filesystem::path& path, ByteView key, ILogger* log,
                                   Unreadable unreadable) {
  std::string failure_found;
  try {
    return OpenForUse(path, key);
  } catch (const db::Error& error) {
    if (!error.IsUnreadable()) throw;
    if (unreadable == Unreadable::kKeep) {
      LogUnlabeled(
          log,
          StrCat("the database no longer opens under the key it was found under: ", error.what()),
          LogLevel::kError);
      OV_THROW(kTransient, kDatabase,
               "the database was re-keyed by another process as it was opened; sign in again");
    }
    failure_found = error.what();
  }
  {
    const FolderLock lock(path.parent_path());
    // What is at the path now was read again under the lock: a file that another connection has
    // made since is opened, and only one that is still unreadable is removed.
    std::error_code failure;
    if (std::filesystem::exists(path, failure) && !OpensUnder(path, key)) {
      LogUnlabeled(log,
                   StrCat("Unable to connect to SQLite db, removing database directory at ",
                          path.string(), failure_found),
                   LogLevel::kCritical);
      std::filesystem::remove(path, failure);
      if (failure) {
        OV_THROW(kGeneric, kDataFolderUnusable, "couldn't delete db file: ", failure.message());
      }
    }
  }
  return OpenForUse(path, key);
}

// Another connection's lock, or a failure of the disk, may pass; a folder that is missing or
// read-only stays so until someone mends it.
bool MayPass(const db::Error& error) {
  switch (error.result_code() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

SecretBytes DeriveDatabaseKey(const DeviceKey& device_key) {
  return device_key.DeriveSymmetricKey(labels::kKdfSQLite);
}

std::filesystem::path getDBFilepath(const std::string& cache_dir, const UserID& uid,
                                    const OVDeviceID& device_id, bool is_dev) {
  if (cache_dir.empty() || cache_dir == db::kInMemory) return {};
  const std::string owner = hexEncode(wexabox::sha256::sha256(uid.str() + ":" + device_id.str()));
  return std::filesystem::path(cache_dir) /
         StrCat(is_dev ? "dev-" : "", "orvane_", owner.substr(0, 32), ".enc.db");
}

EarlierKey RekeyFromEarlierKey(const std::filesystem::path& path, ByteView key,
                               ByteView earlier_key, ILogger* log) {
  try {
    if (path.empty() || !std::filesystem::exists(path) || OpensUnder(path, key)) {
      return EarlierKey::kNotNeeded;
    }
    if (earlier_key.empty() || !OpensUnder(path, earlier_key)) return EarlierKey::kNeither;
    // If this throws, the file is still under the earlier key.
    OpenAndProbe(path, earlier_key)->Rekey(key);
    LogUnlabeled(log, "re-keyed the database, which was still under the device key before",
                 LogLevel::kInfo);
    return EarlierKey::kRekeyed;
  } catch (const std::exception& error) {
    LogUnlabeled(log, StrCat("could not re-key the database, which stays as it is: ", error.what()),
                 LogLevel::kError);
    return EarlierKey::kUnavailable;
  }
}

FileKey FindKeyOfFile(const std::filesystem::path& path, ByteView key, ByteView earlier_key,
                      ILogger* log, std::chrono::milliseconds busy_timeout) {
  try {
    if (path.empty() || !std::filesystem::exists(path)) return FileKey::kNoFile;
    if (!earlier_key.empty() && OpensUnder(path, earlier_key, busy_timeout)) {
      return FileKey::kEarlierKey;
    }
    return OpensUnder(path, key, busy_timeout) ? FileKey::kKey : FileKey::kNeither;
  } catch (const std::exception& error) {
    LogUnlabeled(log, StrCat("could not read the database to find its key: ", error.what()),
                 LogLevel::kError);
    return FileKey::kUnavailable;
  }
}

std::unique_ptr<db::Conn> OpenUserDatabase(const std::filesystem::path& path, ByteView key,
                                           ILogger* log, Unreadable unreadable) {
  if (path.empty()) return std::make_unique<db::Conn>(db::kInMemory, key);
  LogUnlabeled(log, "db filepath: " + path.string(), LogLevel::kVerbose);
  try {
    return OpenFile(path, key, log, unreadable);
  } catch (const db::Error& error) {
    LogUnlabeled(log, StrCat("Unable to connect to SQLite db: ", error.what()),
                 LogLevel::kCritical);
    if (MayPass(error)) {
      OV_THROW(
          kTransient, kDatabase,
          "the database cannot be opened now; it may be in use by another process: ", error.what());
    }
    OV_THROW(kGeneric, kDataFolderUnusable, "the database cannot be opened in the data folder ",
             path.parent_path().string(), ": ", error.what());
  }
}

}  // namespace orvane
