/*
 * Keeps each logged line with its level in a Journal, whose mutex lets threads log while a test
 * reads. Lines and Contains search a copy of the entries as they stand, while AwaitContains runs
 * the same search under the journal's lock, again as lines arrive, until it matches or the limit
 * passes.
 */
#include "testing/runtime/recording_logger.h"

#include <algorithm>

#include "core/environment.h"
#include "core/logging.h"

namespace orvane::test {

void RecordingLogger::Log(const std::shared_ptr<Context>& /*ctx*/, const std::string& line,
                          const LogLevel& level) {
  // Read once, at the first call; changing the variable later has no effect.
  static const bool echo = EnvIsTruthy("ORVANE_TEST_LOG");
  if (echo) StdErrLogger::WriteLine(line);
  lines_.Add({line, level});
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::vector<std::string> texts;
  for (const Line& line : lines_.Entries()) texts.push_back(line.text);
  return texts;
}

std::vector<std::string> RecordingLogger::Lines(LogLevel level) const {
  std::vector<std::string> texts;
  for (const Line& line : lines_.Entries()) {
    // The level must be equal: more severe lines are left out too.
    if (line.level == level) texts.push_back(line.text);
  }
  return texts;
}

bool RecordingLogger::anyContains(const std::vector<Line>& lines, std::string_view text) {
  return std::ranges::any_of(
      lines, [&](const Line& line) { return line.text.find(text) != std::string::npos; });
}

bool RecordingLogger::Contains(std::string_view text) const {
  return anyContains(lines_.Entries(), text);
}

bool RecordingLogger::AwaitContains(std::string_view text) const {
  return lines_.AwaitThat([&](const std::vector<Line>& lines) { return anyContains(lines, text); });
}

}  // namespace orvane::test
