// The host application's base types, and what the module needs of its platform.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Kvq {

// The host's string. It may hold any bytes, but where the module expects text it stops reading at
// the first NUL.
class CStringT {
 public:
  CStringT() = default;
  CStringT(std::string bytes) : bytes_(std::move(bytes)) {}
  CStringT(const char* text) : bytes_(text) {}

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  bool operator==(const CStringT&) const = default;

 private:
  std::string bytes_;
};

class Time {
 public:
  Time() = default;
  static Time FromTimeTInMS(int64_t milliseconds) { return Time(milliseconds); }

  // Since the Unix epoch; 0 also stands for an unknown time.
  int64_t milliseconds() const { return milliseconds_; }

  bool operator==(const Time&) const = default;

 private:
  explicit Time(int64_t milliseconds) : milliseconds_(milliseconds) {}

  int64_t milliseconds_ = 0;
};

// The payload of a broadcast message.
class IKvqArchive {
 public:
  virtual ~IKvqArchive() = default;

  // False if the archive is malformed or has no such text field.
  virtual bool ReadField(const std::string& name, CStringT* value) const = 0;
};

// Describes a broadcast message to the host's archive service. Its one field is a single,
// essential text.
struct MessageSchema {
  std::string topic;
  int32_t message_id = 0;
  int32_t package_attribute = 0;
  std::string field;
};

// What a module is to the host's message queue.
class IKvqMessageQueueClient {
 public:
  virtual ~IKvqMessageQueueClient() = default;

  // Returns 0 for a message that was read or is of no interest, 4 for a null topic, and 7 for an
  // archive that cannot be read.
  virtual int OnMessage(const char* topic, void* context, const IKvqArchive* archive) = 0;

  virtual const char* GetModuleName() = 0;

  // The interface of that name, valid as long as the module object, or null.
  virtual void* GetAPIInterface(const char* name) = 0;
};

// Where the platform keeps passwords. Called on the main thread.
class IDedicatedSecretStore {
 public:
  virtual ~IDedicatedSecretStore() = default;

  // False if the value was not stored.
  virtual bool Set(const CStringT& key, const CStringT& value) = 0;
  // Empty for an absent key.
  virtual CStringT Get(const CStringT& key) = 0;
  virtual void Delete(const CStringT& key) = 0;
};

enum class SpecialDirectory : int32_t {
  kDownloads = 4,  // Escrowed voicemail is decrypted into it.
  kData = 5,       // Holds the encrypted database.
};

struct MemoryLogRecord {
  int32_t module = 0;
  int32_t level = 0;
  std::string log_point;
  std::string label;
  std::string text;
};

// The process-wide services of the host, given to OrvaneSetHostPlatform. Called on any thread.
class IHostPlatform {
 public:
  virtual ~IHostPlatform() = default;

  // The path of a folder that exists.
  virtual CStringT GetSpecialDirectory(SpecialDirectory directory) = 0;

  // May be null.
  virtual IDedicatedSecretStore* GetDedicatedSecretStore() = 0;

  // Whether the module may delete that file.
  virtual bool IsSafePath(const CStringT& path) = 0;

  virtual void MemoryLog(const MemoryLogRecord& record) = 0;

  // Called once per process and topic, before its first message is read.
  virtual void RegisterMessageSchema(const MessageSchema& schema) = 0;
};

}  // namespace Kvq
