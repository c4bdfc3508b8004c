/*
 * Passes each verifier message on to LabelingLogger under the context given at construction, after
 * mapping its level to the library's own.
 */
#include "net/ovtls_logger.h"

#include <utility>

namespace orvane {
namespace {

LogLevel ToLibraryLevel(ovtls::LogLevel level) {
  switch (level) {
    case ovtls::LogLevel::kError:
      return LogLevel::kError;
    case ovtls::LogLevel::kWarning:
      return LogLevel::kWarning;
    case ovtls::LogLevel::kInfo:
      return LogLevel::kVerbose;
  }
  return LogLevel::kDebug;
}

}  // namespace

OVTLSLogger::OVTLSLogger(GlobalContext* gctx, const ContextPtr& ctx)
    : ovtls::ILogger("orvane"), Contextified(gctx), LabelingLogger(GetLog(), "OVTLS"), ctx_(ctx) {}

void OVTLSLogger::Log(const ovtls::LogLevel& level, const std::string& message) {
  // Function and line are those of this forwarder, so they don't show where in the verifier a
  // message arose.
  LabelingLogger::Log(ctx_, __func__, __LINE__, message, ToLibraryLevel(level));
}

}  // namespace orvane
