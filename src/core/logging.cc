/*
 * Formats a component's log lines and hands them to a borrowed sink; a sink for standard error and
 * a scope tracer stand beside it. Lines that pass the level check reach log_inner, which holds the
 * label lock in shared mode while it formats and calls the sink. The setters lock exclusively, so
 * they wait for calls in progress to leave the sink. TraceLogger sends its entry and exit lines
 * through the same check, which does not pass the debug level on.
 */
#include "core/logging.h"

#include <exception>
#include <iostream>

namespace orvane {
namespace {

// Truncates: 1,999,999 ns give 1.
int64_t WholeMilliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string FormatBracket(const Context& ctx, LogLevel level, const LogFields& fields,
                          const std::string& suffix) {
  // Tags follow the trace after a bare comma, fields and suffix after a comma and a space; an
  // empty part adds no separator. A field n=2 and the suffix main give "[OV:E,trace=T, n=2,
  // (main)]".
  std::string text =
      StrCat("[OV:", LabelingLogger::get_severity_str(level), ",trace=", ctx.LogTrace());
  if (const std::string tags = ctx.LogTags(); !tags.empty()) text += "," + tags;
  for (const auto& [key, value] : fields) text += StrCat(", ", key, "=", value);
  if (!suffix.empty()) text += ", (" + suffix + ")";
  return text + "]";
}

// A log tells the real time, whatever clock the components were given.
std::string FormatTimes() {
  // The utc value can jump when the system clock is set; mono never runs backwards, so use it for
  // the time between two lines of one run.
  return StrCat("{utc:", WholeMilliseconds(std::chrono::system_clock::now().time_since_epoch()),
                " mono:", WholeMilliseconds(std::chrono::steady_clock::now().time_since_epoch()),
                "}");
}

}  // namespace

LabelingLogger::LabelingLogger(ILogger* sink, std::string prefix, std::string suffix)
    : sink_(sink), prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

// The mutex cannot be copied, so the copy gets its own. The members are assigned in the body
// because the other logger's lock must be held first. Both then share one sink, but later setters
// affect only their own logger.
LabelingLogger::LabelingLogger(const LabelingLogger& other) {
  std::shared_lock lock(other.label_mutex_);
  sink_ = other.sink_;
  prefix_ = other.prefix_;
  suffix_ = other.suffix_;
}

ILogger* LabelingLogger::GetLogger() const {
  std::shared_lock lock(label_mutex_);
  return sink_;
}

void LabelingLogger::SetLogger(ILogger* sink) {
  std::lock_guard lock(label_mutex_);
  sink_ = sink;
}

void LabelingLogger::SetPrefix(std::string prefix) {
  std::lock_guard lock(label_mutex_);
  prefix_ = std::move(prefix);
}

void LabelingLogger::AppendPrefix(std::string_view text) {
  std::lock_guard lock(label_mutex_);
  prefix_ += text;
}

void LabelingLogger::SetSuffix(std::string suffix) {
  std::lock_guard lock(label_mutex_);
  suffix_ = std::move(suffix);
}

std::string LabelingLogger::get_severity_str(LogLevel level) {
  // The letters stand in the order of the level's number, so 4 gives 'E'. A negative level becomes
  // a huge index in the cast and yields '?'.
  constexpr std::string_view kLetters = "IDIWEC";
  const auto index = static_cast<size_t>(level);
  return std::string(1, index < kLetters.size() ? kLetters[index] : '?');
}

void LabelingLogger::log_inner(const ContextPtr& ctx, std::string_view function, int line,
                               std::string_view message, LogLevel level,
                               const LogFields& fields) const {
  // Shared mode lets several threads log at once, so the sink may be entered concurrently.
  std::shared_lock lock(label_mutex_);
  // Returning here also saves the formatting. Beyond this point ctx must not be null.
  if (sink_ == nullptr) return;
  sink_->Log(ctx.get(),
             StrCat(prefix_, "::", function, ":", line, ": ", message, " ",
                    FormatBracket(*ctx, level, fields, suffix_), " ", FormatTimes()),
             level);
}

void StdErrLogger::Log(const std::shared_ptr<Context>& /*ctx*/, const std::string& line,
                       const LogLevel& level) {
  // Tested again because a sink can be called directly, without a LabelingLogger.
  if (IsPassedOn(level)) WriteLine(line);
}

// The mutex is created on first use, and the caller holds it for as long as it keeps the returned
// lock.
std::unique_lock<std::mutex> StdErrLogger::lockCerrForLogging() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

void StdErrLogger::WriteLine(std::string_view line) noexcept {
  try {
    const auto lock = lockCerrForLogging();
    std::cerr << line << '\n';
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // There is nowhere left to report this.
  }
}

// start_ is set before this body runs, so the time includes logging the entry line. The logger
// must outlive the scope, since the destructor uses it again.
TraceLogger::TraceLogger(const ContextPtr& ctx, std::string scope, const LabelingLogger* logger,
                         std::string function, int line)
    : ctx_(ctx),
      logger_(logger),
      function_(std::move(function)),
      line_(line),
      scope_(std::move(scope)) {
  logger_->Log(ctx_, function_, line_, "+ " + scope_, LogLevel::kDebug);
}

TraceLogger::~TraceLogger() {
  try {
    const int64_t elapsed = WholeMilliseconds(std::chrono::steady_clock::now() - start_);
    // "!" marks an exit while an exception is unwinding, "-" an ordinary one.
    logger_->Log(ctx_, function_, line_, (std::uncaught_exceptions() > 0 ? "! " : "- ") + scope_,
                 LogLevel::kDebug, {{"time", StrCat(elapsed, "ms")}});
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // The scope may already be unwinding.
  }
}

}  // namespace orvane
