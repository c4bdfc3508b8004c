// Posting a link until it wins the race for the tail of its chain.

#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "orvane/errors.h"
#include "orvane/logging.h"

namespace orvane {

// Each wait is longer than the one before by `delay_ms` and a random part of up to `jitter_ms`.
struct RetrySettings {
  uint64_t attempts = 5;
  uint32_t delay_ms = 50;
  uint32_t jitter_ms = 50;
};

namespace sigchain_utils {

using PostStep = std::function<void(const ContextPtr&)>;
using IsTransient = std::function<bool(const ErrorDesc&)>;

// Calls `post` until it returns. After a failure that the server marks as retryable, or that
// `is_transient` accepts, it waits, calls `before_retry` and tries again; any other failure, and
// that of the last attempt, is rethrown. Blocks; cancelling `ctx` ends a wait with an exception.
void PostLinkWithRetry(ILogger* log, const RetrySettings& settings, const ContextPtr& ctx,
                       const std::string& description, const PostStep& post,
                       const PostStep& before_retry, const IsTransient& is_transient = {});

}  // namespace sigchain_utils
}  // namespace orvane
