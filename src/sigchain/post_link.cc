/*
 * Runs a posting step and repeats it after transient errors, with a growing, partly random wait
 * and a step of the caller's before each new attempt; other errors go straight to the caller.
 */
#include "sigchain/post_link.h"

#include <chrono>
#include <exception>

#include "core/condition_variable_any.h"
#include "core/exceptions.h"
#include "core/insecure_rand.h"
#include "core/logging.h"

namespace orvane::sigchain_utils {
namespace {

std::chrono::milliseconds wait_increment(const RetrySettings& settings) {
  return std::chrono::milliseconds(uint64_t{settings.delay_ms} + InsecureRand(settings.jitter_ms));
}

}  // namespace

void PostLinkWithRetry(ILogger* log, const RetrySettings& settings, const ContextPtr& ctx,
                       const std::string& description, const PostStep& post,
                       const PostStep& before_retry, const IsTransient& is_transient) {
  const LabelingLogger logger(log, "sigchain_utils");
  std::chrono::milliseconds wait{0};
  std::string all_errors;

  for (uint64_t attempt = 0; attempt < settings.attempts; ++attempt) {
    try {
      return post(ctx);
    } catch (...) {
      const ErrorDesc error = ExceptionToErrorDesc(__func__, std::current_exception());
      // is_transient can only widen what is retried, and it may be empty.
      if (error.get_error_code() != ErrorCode::kTransient &&
          !(is_transient && is_transient(error))) {
        OV_LOG_TO(logger, ctx, kError, "permanent sigchain server error: ", error.printf());
        throw;
      }
      OV_LOG_TO(logger, ctx, kDebug, "transient sigchain server error: ", error.printf(), ", for ",
                description, ", will retry");
      all_errors += StrCat("err ", attempt, ": ", error.printf(), ",");
      // The last failure is passed on at once, without a wait or before_retry: 3 attempts have at
      // most 2 waits.
      if (attempt + 1 == settings.attempts) {
        OV_LOG_TO(logger, ctx, kVerbose, "PostLinkWithRetry failed despite ", settings.attempts,
                  " retries: for ", description, " combined_err: ", all_errors);
        throw;
      }
      // The wait is added to, not replaced: with a delay of 100 ms, and jitter left aside, it runs
      // 100, 200, 300.
      wait += wait_increment(settings);
      OV_LOG_TO(logger, ctx, kVerbose, "PostLinkWithRetry retrying (", attempt + 1, "/",
                settings.attempts, ") after ", wait.count(), "ms wait to ", description,
                " err: ", error.printf());
    }
    // These run outside the try block, so a cancellation or a failure of before_retry ends the
    // whole call instead of counting as a failed attempt.
    SleepOrThrowOnCanceled(ctx, wait);
    before_retry(ctx);
  }
}

}  // namespace orvane::sigchain_utils
