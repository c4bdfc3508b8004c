/*
 * Stands in for the host services that the module asks for, backed by a temporary folder and
 * in-memory containers. Logs and message schemas are recorded for the test to inspect. The secret
 * store is a private base, so the module reaches it through GetDedicatedSecretStore while tests
 * use the map directly.
 */
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "orvane/module/kvq.h"
#include "testing/host/recorder.h"
#include "testing/support/temp_dir.h"

namespace orvane::test {

// The process-wide services of a host application.
class HostPlatform : public Kvq::IHostPlatform, private Kvq::IDedicatedSecretStore {
 public:
  // The folder's name holds the suffix of encrypted files, which has to mean nothing there.
  HostPlatform() { std::filesystem::create_directory(downloads); }

  Kvq::CStringT GetSpecialDirectory(Kvq::SpecialDirectory directory) override {
    return (directory == Kvq::SpecialDirectory::kDownloads ? downloads : home.path()).string();
  }
  Kvq::IDedicatedSecretStore* GetDedicatedSecretStore() override { return this; }
  bool IsSafePath(const Kvq::CStringT& path) override {
    return path.bytes().starts_with(downloads.string());
  }
  void MemoryLog(const Kvq::MemoryLogRecord& record) override { log.Add(record); }
  void RegisterMessageSchema(const Kvq::MessageSchema& schema) override { schemas.Add(schema); }

  const TempDir home;
  // Built from home, so it must stay declared after it.
  const std::filesystem::path downloads = home.path() / "my.encrypted";
  Recorder<Kvq::MemoryLogRecord> log;
  Recorder<Kvq::MessageSchema> schemas;
  std::map<std::string, std::string> dedicated_secrets;
  bool refuse_dedicated_writes = false;

 private:
  // A refused write returns false and leaves an older value in place; reads and deletes still
  // work.
  bool Set(const Kvq::CStringT& key, const Kvq::CStringT& value) override {
    if (!refuse_dedicated_writes) dedicated_secrets[key.bytes()] = value.bytes();
    return !refuse_dedicated_writes;
  }
  // A missing key reads as an empty string, just like a stored empty value.
  Kvq::CStringT Get(const Kvq::CStringT& key) override {
    const auto found = dedicated_secrets.find(key.bytes());
    return found == dedicated_secrets.end() ? std::string() : found->second;
  }
  void Delete(const Kvq::CStringT& key) override { dedicated_secrets.erase(key.bytes()); }
};

}  // namespace orvane::test
