#include "host/user_database.h"

#include "core/hex.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "db/statement.h"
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

// False if the file does not open under `key`; throws for any other failure.
bool OpensUnder(const std::filesystem::path& path, ByteView key,
                std::chrono::milliseconds busy_timeout = db::Conn::kDefaultBusyTimeout) {
  try {
    OpenAndProbe(path, key, busy_timeout);
    return true;
  } catch (const db::Error& error) {
    if (!error.IsUnreadable()) throw;
    return false;
  }
}

std::unique_ptr<db::Conn> OpenFile(const std::filesystem::path& path, ByteView key,
                                   UnreadableDatabase unreadable, ILogger* log) {
  try {
    return OpenAndProbe(path, key);
  } catch (const db::Error& error) {
    if (!error.IsUnreadable() || unreadable == UnreadableDatabase::kKeep) throw;
    LogUnlabeled(log,
                 StrCat("Unable to connect to SQLite db, removing database directory at ",
                        path.string(), error.what()),
                 LogLevel::kCritical);
  }
  std::error_code failure;
  std::filesystem::remove(path, failure);
  if (failure) orvane_throw_error("couldn't delete db file");
  return OpenAndProbe(path, key);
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
                                           UnreadableDatabase unreadable, ILogger* log) {
  if (!path.empty()) {
    LogUnlabeled(log, "db filepath: " + path.string(), LogLevel::kVerbose);
    try {
      return OpenFile(path, key, unreadable, log);
    } catch (const std::exception& error) {
      LogUnlabeled(
          log,
          StrCat("Unable to connect to SQLite db, falling back to memory storage ", error.what()),
          LogLevel::kCritical);
    }
  }
  return std::make_unique<db::Conn>(db::kInMemory, key);
}

}  // namespace orvane
