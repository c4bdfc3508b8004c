#include "host/app_logger.h"

#include "core/logging.h"
#include "orvane/app.h"

namespace orvane {

void WexaAppLogger::Log(const std::shared_ptr<Context>&, const std::string& line,
                        const LogLevel& level) {
  if (!IsPassedOn(level)) return;
  try {
    app_->OnOrvaneLog(line, level);
  } catch (...) {
    // A lost line must not fail the work that it was about. A failure, such as that of Init, is
    // still said where a developer sees it: a host without OnOrvaneLog would hear nothing else.
    if (level == LogLevel::kError || level == LogLevel::kCritical) {
      StdErrLogger::WriteLine("orvane: " + line);
    }
  }
}

void LogUnlabeled(ILogger* sink, const std::string& line, LogLevel level) {
  if (sink) sink->Log(Context::NewWorkerThreadContext(SourceApplication::NONE), line, level);
}

}  // namespace orvane
