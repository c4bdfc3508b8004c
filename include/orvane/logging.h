// Where the library's log lines go.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace orvane {

// The call that a line was written for. Opaque to hosts.
class Context;

// The library's own components write kInfo, kError and kCritical lines. IAppCommon::OnOrvaneLog
// also gets kDebug and kVerbose lines about the secret stores (naming entries, never their
// values), the build information and the database's place, and kWarning lines about a meeting's
// bulletin board.
enum class LogLevel : int32_t {
  kInfo = 0,
  kDebug = 1,
  kVerbose = 2,
  kWarning = 3,
  kError = 4,
  kCritical = 5,
};

// A log sink. It is called from any thread, also concurrently and with locks of the library held,
// so it must not call back into the library. The entry objects made by these headers take no sink
// from the host: their lines reach IAppCommon::OnOrvaneLog.
class ILogger {
 public:
  virtual ~ILogger() = default;

  // `ctx` is never null. `line` is complete and has no line terminator.
  virtual void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
                   const LogLevel& level) = 0;
};

}  // namespace orvane
