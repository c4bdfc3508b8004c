#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "orvane/stores.h"
#include "platform/bytes.h"
#include "testing/support/temp_dir.h"

namespace orvane::test {

// The entries of a store and its ways to fail. Thread-safe.
class StoreEntries {
 public:
  using Map = std::map<std::string, Bytes>;

  // The test's own access, to which no fault applies.
  Map entries() const;
  void set_entries(Map entries);

  // Reads fail; writes and deletes are lost, with an error where the interface has one.
  std::atomic<bool> unreachable = false;
  // Reads fail, as above; writes and deletes still work.
  std::atomic<bool> reads_fail = false;
  // These claim success and change nothing.
  std::atomic<bool> ignore_writes = false;
  std::atomic<bool> ignore_deletes = false;
  // Deletes throw std::runtime_error, as the call of a host that cannot reach its store may.
  std::atomic<bool> deletes_throw = false;
  // Runs before each read, write and delete, and may set the above. Set it while none is under way.
  std::function<void()> before_call = [] {};

 protected:
  void write(const std::string& key, const Bytes& value);
  Bytes read(const std::string& key) const;  // Empty when absent or unreadable.
  bool readable() const { return !unreachable && !reads_fail; }
  void erase(const std::string& key);

 private:
  mutable std::mutex mutex_;
  Map entries_;
};

class SecretStore : public ISecretStore, public StoreEntries {
 public:
  void Set(const std::string& key, const Bytes& value) override { write(key, value); }
  bool Get(const std::string& key, Bytes* out) override;
  void Delete(const std::string& key) override { erase(key); }
};

class DedicatedSecretStore : public IDedicatedSecretStore, public StoreEntries {
 public:
  Status Set(const UserID& uid, const Bytes& value) override;
  ErrorOrResult<Bytes> Get(const UserID& uid) override;
  Status Delete(const UserID& uid) override;

 private:
  Status status() const;
};

class MemoryStore : public IMemoryStore, public StoreEntries {
 public:
  void SetMemoryKV(const std::string& key, const Bytes& value) override { write(key, value); }
  bool GetMemoryKV(const std::string& key, Bytes* out) override;
  void DeleteMemoryKV(const std::string& key) override { erase(key); }
};

// What a computer keeps from one run of the application to the next. To restart, Uninit and destroy
// the entry object and its app, and make new ones on the same Machine. A MemoryStore belongs to one
// run, and so is not here.
struct Machine {
  explicit Machine(std::string hardware_id = "machine") : hardware_id(std::move(hardware_id)) {}

  const std::string hardware_id;
  SecretStore secrets;
  DedicatedSecretStore dedicated_secrets;
  TempDir data_dir;
  // Whether the host names `data_dir` when it is asked; without it the database is in memory.
  bool names_data_folder = true;
};

}  // namespace orvane::test
