#pragma once

#include <string>

#include "core/logging.h"
#include "host/contextified.h"
#include "platform/ovtls/logger.h"

namespace orvane {

// Writes the certificate verifier's lines into the library's log, under the context of the call
// that it works for. Only errors reach the host.
class OVTLSLogger : public ovtls::ILogger, public Contextified, public LabelingLogger {
 public:
  OVTLSLogger(GlobalContext* gctx, const ContextPtr& ctx);

  void Log(const ovtls::LogLevel& level, const std::string& message) override;

 private:
  ContextPtr ctx_;
};

}  // namespace orvane
