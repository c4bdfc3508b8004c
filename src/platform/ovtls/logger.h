#pragma once

#include <string>
#include <utility>

namespace ovtls {

enum class LogLevel { kInfo = 1, kWarning = 2, kError = 3 };

// Receives the verifier's log lines, on the thread that called it.
class ILogger {
 public:
  explicit ILogger(std::string name) : name_(std::move(name)) {}
  virtual ~ILogger() = default;

  virtual void Log(const LogLevel& level, const std::string& message) = 0;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace ovtls
