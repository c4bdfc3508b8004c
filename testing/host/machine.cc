/*
 * Keeps the entries of the test stores in a locked map and applies the faults that a test has
 * switched on. The interface methods go through write, read and erase, which run `before_call`,
 * look at the flags and then touch the map; entries and set_entries bypass both.
 */
#include "testing/host/machine.h"

#include <stdexcept>

namespace orvane::test {

StoreEntries::Map StoreEntries::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

void StoreEntries::set_entries(Map entries) {
  const std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

void StoreEntries::write(const std::string& key, const Bytes& value) {
  // Runs before the lock is taken, so it may itself use entries() or set_entries(). A flag that it
  // sets already applies to this call.
  before_call();
  const std::lock_guard lock(mutex_);
  if (!unreachable && !ignore_writes) entries_[key] = value;
}

Bytes StoreEntries::read(const std::string& key) const {
  before_call();
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return !readable() || found == entries_.end() ? Bytes() : found->second;
}

void StoreEntries::erase(const std::string& key) {
  before_call();
  // Checked before the other flags, so it throws even when deletes would be ignored.
  if (deletes_throw) throw std::runtime_error("the store cannot be reached");
  const std::lock_guard lock(mutex_);
  if (!unreachable && !ignore_deletes) entries_.erase(key);
}

bool SecretStore::Get(const std::string& key, Bytes* out) {
  *out = read(key);
  // An absent key counts as success with empty bytes; false means that the store could not be
  // read.
  return readable();
}

Status DedicatedSecretStore::Set(const UserID& uid, const Bytes& value) {
  write(uid.str(), value);
  return status();
}

ErrorOrResult<Bytes> DedicatedSecretStore::Get(const UserID& uid) {
  Bytes value = read(uid.str());
  if (const Status reached = status(); reached.IsError()) return reached.GetError();
  if (reads_fail) return ErrorDesc(ErrorCode::kGeneric, "the dedicated store cannot be read");
  return value;
}

Status DedicatedSecretStore::Delete(const UserID& uid) {
  erase(uid.str());
  return status();
}

Status DedicatedSecretStore::status() const {
  if (unreachable) return ErrorDesc(ErrorCode::kGeneric, "the dedicated store is unreachable");
  return kSuccess;
}

bool MemoryStore::GetMemoryKV(const std::string& key, Bytes* out) {
  *out = read(key);
  // Here an absent key, an empty value and a failed read all give false.
  return !out->empty();
}

}  // namespace orvane::test
