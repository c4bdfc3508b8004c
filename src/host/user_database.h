// The one encrypted database of a user on a device.

#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "db/conn.h"
#include "orvane/ids.h"
#include "orvane/logging.h"
#include "platform/bytes.h"

namespace orvane {

class DeviceKey;

// Follows the device key: whoever rotates that must Rekey the database.
SecretBytes DeriveDatabaseKey(const DeviceKey& device_key);

// Empty for a `cache_dir` that is empty or db::kInMemory.
std::filesystem::path getDBFilepath(const std::string& cache_dir, const UserID& uid,
                                    const OVDeviceID& device_id, bool is_dev);

// What became of a file that a device-key rotation may have left under the key before.
enum class EarlierKey {
  kNotNeeded,    // There is no file, or it is under the key.
  kRekeyed,      // It was under the earlier key, and now is under the key.
  kNeither,      // It opens under neither key.
  kUnavailable,  // It could not be read this time, and is left as it was.
};

// Brings the file at `path` under `key` if it is still under `earlier_key`, which may be empty.
// Never creates it.
EarlierKey RekeyFromEarlierKey(const std::filesystem::path& path, ByteView key,
                               ByteView earlier_key, ILogger* log);

// Which of two keys the file at `path` is under, the earlier one tried first. Changes nothing.
// Waits up to `busy_timeout` for another connection's lock, and then calls the file unavailable.
enum class FileKey {
  kNoFile,       // There is no file, or no path.
  kEarlierKey,   // It opens under the earlier key.
  kKey,          // It opens under the key.
  kNeither,      // It opens under neither.
  kUnavailable,  // It could not be read this time.
};
FileKey FindKeyOfFile(const std::filesystem::path& path, ByteView key, ByteView earlier_key,
                      ILogger* log,
                      std::chrono::milliseconds busy_timeout = db::Conn::kDefaultBusyTimeout);

// Opens or creates the file; one that is damaged or was written under another key is made anew.
// The database holds the chain tails that expose a rollback, so a file that cannot be opened is
// never replaced by memory: a failure that may pass, such as another process's lock, is thrown as
// kTransient, and a folder that cannot hold the file as kDataFolderUnusable. An empty path is a
// database in memory.
std::unique_ptr<db::Conn> OpenUserDatabase(const std::filesystem::path& path, ByteView key,
                                           ILogger* log);

}  // namespace orvane
