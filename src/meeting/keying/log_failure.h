#pragma once

#include <exception>
#include <source_location>
#include <string_view>

#include "core/logging.h"

namespace orvane {

// Returns what `step` returns. What it throws is logged as an error of `operation`, after
// `failure_text`, and thrown on.
template <typename Step>
decltype(auto) LoggingFailure(const LabelingLogger& logger, const ContextPtr& ctx,
                              std::string_view operation, std::string_view failure_text, Step step,
                              std::source_location where = std::source_location::current()) {
  try {
    return step();
  } catch (const std::exception& e) {
    logger.Log(ctx, operation, static_cast<int>(where.line()), StrCat(failure_text, e.what()),
               LogLevel::kError);
    throw;
  }
}

}  // namespace orvane
