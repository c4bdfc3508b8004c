#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/logging.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {

// A log sink that keeps its lines. Thread-safe. With ORVANE_TEST_LOG=1 in the environment it also
// writes them to standard error.
class RecordingLogger : public ILogger {
 public:
  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override;

  std::vector<std::string> Lines() const;
  std::vector<std::string> Lines(LogLevel level) const;

  // Whether some line contains `text`.
  bool Contains(std::string_view text) const;
  // Whether some line contains `text` before the wait limit.
  bool AwaitContains(std::string_view text) const;

 private:
  struct Line {
    std::string text;
    LogLevel level;
  };

  static bool anyContains(const std::vector<Line>& lines, std::string_view text);

  Journal<Line> lines_;
};

}  // namespace orvane::test
