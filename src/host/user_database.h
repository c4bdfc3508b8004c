// The one encrypted database of a user on a device.

#pragma once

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

// What to do with a file that is damaged or was written under another key.
enum class UnreadableDatabase { kReplace, kKeep };

// Opens or creates the file. The database holds the chain tails that expose a rollback, so it is
// never given up for a failure that may pass, such as a lock. Whenever the file cannot be used, and
// for an empty path, the database is in memory.
std::unique_ptr<db::Conn> OpenUserDatabase(const std::filesystem::path& path, ByteView key,
                                           UnreadableDatabase unreadable, ILogger* log);

}  // namespace orvane
