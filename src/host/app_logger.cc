#include "host/app_logger.h"

#include "core/logging.h"
#include "orvane/app.h"

namespace orvane {

void WexaAppLogger::Log(const std::shared_ptr<Context>&, const std::string& line,
                        const LogLevel& level) {
  if (IsPassedOn(level)) TellHost(app_, line, level);
}

void TellHost(IAppCommon* app, const std::string& line, LogLevel level) noexcept {
  if (app == nullptr) return;
  try {
    app->OnOrvaneLog(line, level);
  } catch (...) {
    // A lost line must not fail the work that it was about.
    if (level == LogLevel::kError || level == LogLevel::kCritical) {
      try {
        StdErrLogger::WriteLine("orvane: " + line);
      } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere is left to say it
      }
    }
  }
}

void LogUnlabeled(ILogger* sink, const std::string& line, LogLevel level) {
  if (sink) sink->Log(Context::NewWorkerThreadContext(SourceApplication::NONE), line, level);
}

}  // namespace orvane
