#include "host/app_logger.h"

#include "core/logging.h"
#include "orvane/app.h"

namespace orvane {

void WexaAppLogger::Log(const std::shared_ptr<Context>&, const std::string& line,
                        const LogLevel& level) {
  if (!IsPassedOn(level)) return;
  try {
    app_->OnOrvaneLog(line, level);
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // A lost line must not fail the work that it was about.
  }
}

void LogUnlabeled(ILogger* sink, const std::string& line, LogLevel level) {
  if (sink) sink->Log(Context::NewWorkerThreadContext(SourceApplication::NONE), line, level);
}

}  // namespace orvane
