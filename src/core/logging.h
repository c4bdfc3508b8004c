// Labelled logging.

#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/str_cat.h"
#include "orvane/logging.h"

// Logs the pieces (see StrCat) through `logger`, a LabelingLogger, under the name `function`.
// `level` names a LogLevel. At a level that is not passed on the pieces are not even evaluated.
#define OV_LOG_AS(logger, function, ctx, level, ...)                                          \
  do {                                                                                        \
    if (::orvane::IsPassedOn(::orvane::LogLevel::level)) {                                    \
      (logger).::orvane::LabelingLogger::Log(                                                 \
          ctx, function, __LINE__, ::orvane::StrCat(__VA_ARGS__), ::orvane::LogLevel::level); \
    }                                                                                         \
  } while (false)

// The same, under the name of the enclosing function.
#define OV_LOG_TO(logger, ctx, level, ...) OV_LOG_AS(logger, __func__, ctx, level, __VA_ARGS__)

// For the members of a class that derives from LabelingLogger:
//   OV_LOG_ERROR(ctx, "failed to load ", uid, ": ", e.what());
#define OV_LOG_INFO(ctx, ...) OV_LOG_TO(*this, ctx, kInfo, __VA_ARGS__)
#define OV_LOG_DEBUG(ctx, ...) OV_LOG_TO(*this, ctx, kDebug, __VA_ARGS__)
#define OV_LOG_WARNING(ctx, ...) OV_LOG_TO(*this, ctx, kWarning, __VA_ARGS__)
#define OV_LOG_ERROR(ctx, ...) OV_LOG_TO(*this, ctx, kError, __VA_ARGS__)
#define OV_LOG_CRITICAL(ctx, ...) OV_LOG_TO(*this, ctx, kCritical, __VA_ARGS__)

namespace orvane {

constexpr bool IsPassedOn(LogLevel level) {
  return level == LogLevel::kInfo || level == LogLevel::kError || level == LogLevel::kCritical;
}

// Keys and values that a line carries beside its message.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// Writes a component's lines, under its label, to a sink:
//   prefix::function:line: message [OV:E,trace=k3J_aQ,tags, key=value, (suffix)] {utc:ms mono:ms}
//
// Thread-safe. The sink is borrowed; without one, lines are dropped. Once SetLogger has returned,
// the previous sink is no longer in use. For that reason a sink must not call the setters.
class LabelingLogger {
 public:
  LabelingLogger() = default;
  LabelingLogger(ILogger* sink, std::string prefix, std::string suffix = "");
  LabelingLogger(const LabelingLogger& other);
  LabelingLogger& operator=(const LabelingLogger&) = delete;
  virtual ~LabelingLogger() = default;

  ILogger* GetLogger() const;
  void SetLogger(ILogger* sink);
  void SetPrefix(std::string prefix);
  void AppendPrefix(std::string_view text);
  void SetSuffix(std::string suffix);

  // What the sink throws reaches the caller.
  void Log(const ContextPtr& ctx, std::string_view function, int line, std::string_view message,
           LogLevel level, const LogFields& fields = {}) const {
    if (IsPassedOn(level)) log_inner(ctx, function, line, message, level, fields);
  }

  static std::string get_severity_str(LogLevel level);

 private:
  void log_inner(const ContextPtr& ctx, std::string_view function, int line,
                 std::string_view message, LogLevel level, const LogFields& fields) const;

  mutable std::shared_mutex label_mutex_;
  ILogger* sink_ = nullptr;
  std::string prefix_;
  std::string suffix_;
};

// A sink that writes whole lines to standard error and never throws.
class StdErrLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override;

  // Keeps other text on standard error from mixing with logged lines.
  static std::unique_lock<std::mutex> lockCerrForLogging();

  // For what has to be said where there is no sink to say it to.
  static void WriteLine(std::string_view line) noexcept;
};

// Marks the entry to a scope and the exit from it, with the time spent, at the debug level.
class TraceLogger {
 public:
  TraceLogger(const ContextPtr& ctx, std::string scope, const LabelingLogger* logger,
              std::string function, int line);
  TraceLogger(const TraceLogger&) = delete;
  TraceLogger& operator=(const TraceLogger&) = delete;
  ~TraceLogger();

 private:
  ContextPtr ctx_;
  const LabelingLogger* logger_;
  std::string function_;
  int line_;
  std::string scope_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace orvane
