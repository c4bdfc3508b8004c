#pragma once

#include <memory>
#include <string>

#include "orvane/logging.h"

namespace orvane {

class IAppCommon;

// The one way in which a line reaches IAppCommon::OnOrvaneLog, on the calling thread. Never throws:
// a line that the host refuses is lost, and an error line then goes to standard error, since a host
// without OnOrvaneLog would hear nothing else of a failure such as that of Init. `app` may be null.
void TellHost(IAppCommon* app, const std::string& line, LogLevel level) noexcept;

// Hands the lines that matter to TellHost.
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
