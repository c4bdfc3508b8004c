// The stores that a host keeps for the library. The library calls them on the main thread only.
// What they hold unlocks the user's mail and meetings: keep it where the platform keeps passwords.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/errors.h"
#include "orvane/ids.h"

namespace orvane {

// Persistent secrets by name. Against a development key server every name starts with "dev-".
class ISecretStore {
 public:
  virtual ~ISecretStore() = default;

  virtual void Set(const std::string& key, const std::vector<uint8_t>& value) = 0;

  // For a key that is not there, answer TRUE and leave `*out` empty. False means that the store
  // cannot be reached, and makes the operation at hand fail, where an absent key makes the library
  // create a new one.
  virtual bool Get(const std::string& key, std::vector<uint8_t>* out) = 0;

  virtual void Delete(const std::string& key) = 0;
};

// An optional second home for the device key, one entry per user. It is read first, and filled from
// the ISecretStore when it is empty; an entry that is not a record of the library's is passed over
// for the ISecretStore's copy. A host without one passes null: what it would hold is then only in
// the ISecretStore, and deleting the key deletes it there.
class IDedicatedSecretStore {
 public:
  virtual ~IDedicatedSecretStore() = default;

  virtual Status Set(const UserID& uid, const std::vector<uint8_t>& value) = 0;

  // An empty vector when nothing is stored.
  virtual ErrorOrResult<std::vector<uint8_t>> Get(const UserID& uid) = 0;

  virtual Status Delete(const UserID& uid) = 0;
};

// Secrets of the meeting side that may outlive an entry object but must never reach the disk.
class IMemoryStore {
 public:
  virtual ~IMemoryStore() = default;

  virtual void SetMemoryKV(const std::string& /*key*/, const std::vector<uint8_t>& /*value*/) {
    orvane_throw_unimplemented(__func__);
  }

  // False when the key is not there. An entry that the library cannot read is taken for none.
  virtual bool GetMemoryKV(const std::string& /*key*/, std::vector<uint8_t>* /*out*/) {
    orvane_throw_unimplemented(__func__);
  }

  virtual void DeleteMemoryKV(const std::string& /*key*/) { orvane_throw_unimplemented(__func__); }
};

}  // namespace orvane
