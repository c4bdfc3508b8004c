#pragma once

#include <memory>
#include <string>

#include "orvane/logging.h"

namespace orvane {

class IAppCommon;

// Hands the lines that matter to IAppCommon::OnOrvaneLog, on the calling thread. Never throws: if
// the host's call does, error lines go to standard error.
class WexaAppLogger : public ILogger {
 public:
  explicit WexaAppLogger(IAppCommon* app) : app_(app) {}

  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override;

 private:
  IAppCommon* const app_;
};

// For code that has neither a label nor a context. `sink` may be null.
void LogUnlabeled(ILogger* sink, const std::string& line, LogLevel level);

}  // namespace orvane
