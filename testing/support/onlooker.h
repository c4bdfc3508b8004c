#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace orvane::test {

// Sees what the library gives away to every test host and key server of the process, also to those
// that a test has no handle on. One at a time, called on any thread; it must outlive them all.
class Onlooker {
 public:
  Onlooker() { current_ = this; }
  Onlooker(const Onlooker&) = delete;
  Onlooker& operator=(const Onlooker&) = delete;
  virtual ~Onlooker() { current_ = nullptr; }

  // Null if there is none.
  static Onlooker* Current() { return current_; }

  // Error reports count as lines.
  virtual void OnLogLine(const std::string& line) = 0;
  // The serialised request, without its access token.
  virtual void OnTelemetryEvent(const std::string& event) = 0;
  virtual void OnAccessTokenIssued(const std::string& token) = 0;
  // A temporary folder, as it is when it is about to be removed.
  virtual void OnFolder(const std::filesystem::path& folder) = 0;

 private:
  static inline std::atomic<Onlooker*> current_ = nullptr;
};

}  // namespace orvane::test
