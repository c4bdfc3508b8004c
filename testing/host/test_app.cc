/*
 * Shows each error and log line to the current Onlooker, if there is one, before recording it for
 * the test to search or await.
 */
#include "testing/host/test_app.h"

#include <algorithm>
#include <stdexcept>

#include "core/environment.h"
#include "core/logging.h"
#include "testing/support/onlooker.h"

namespace orvane::test {

bool AppState::HasLogged(std::string_view text) const {
  return std::ranges::any_of(
      log.All(), [text](const LogLine& line) { return line.text.find(text) != std::string::npos; });
}

void AppState::AwaitLog(std::string_view text) const {
  PumpUntil([&] { return HasLogged(text); }, StrCat("a log line with \"", text, "\""));
}

void AppState::recordError(const ErrorDesc& error) {
  echo("OnOrvaneError: " + error.printf());
  errors.Add(error);
}

void AppState::recordLine(const std::string& line, LogLevel level) {
  echo(line);
  // The line has been echoed by now, so a refused one is still seen, but HasLogged cannot find it.
  if (log_refuses) throw std::runtime_error("OnOrvaneLog not implemented");
  log.Add({line, level});
}

void AppState::echo(const std::string& line) const {
  if (Onlooker* const onlooker = Onlooker::Current()) onlooker->OnLogLine(line);
  // Read once per process, at the first echo; a later change has no effect.
  static const bool kEcho = EnvIsTruthy("ORVANE_TEST_LOG");
  if (kEcho) StdErrLogger::WriteLine(StrCat("[", machine.hardware_id, "] ", line));
}

}  // namespace orvane::test
