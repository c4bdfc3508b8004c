/*
 * Drives PostLinkWithRetry with a scripted post step and checks both the order of the steps and
 * the error that comes out. The fixture's `steps` is the trace: the post step adds "post " before
 * it fails or returns, and the reload step adds "reload ". A test may change `settings` or cancel
 * `ctx`, but has to do so before it calls Post.
 */
#include "sigchain/post_link.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"

namespace orvane::test {
namespace {

class PostLinkTest : public ::testing::Test {
 protected:
  // The attempts fail with `codes` in turn, and then succeed.
  void Post(std::vector<int> codes, const sigchain_utils::IsTransient& is_transient = {}) {
    size_t attempt = 0;
    const auto post = [&](const ContextPtr&) {
      steps += "post ";
      if (attempt == codes.size()) return;
      // Read ahead of the throw, because the message raises `attempt` and arguments are evaluated
      // in no fixed order.
      const int code = codes[attempt];
      throw ClientException(code, StrCat("attempt ", attempt++), ExtCode::kNone);
    };
    sigchain_utils::PostLinkWithRetry(
        &log, settings, ctx, "rename", post, [&](const ContextPtr&) { steps += "reload "; },
        is_transient);
  }

  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  RetrySettings settings{.attempts = 3, .delay_ms = 0, .jitter_ms = 0};
  RecordingLogger log;
  std::string steps;
};

TEST_F(PostLinkTest, RetriesWhatTheServerOrTheCallerCallsTransient) {
  Post({ErrorCode::kTransient, ErrorCode::kTransport},
       [](const ErrorDesc& error) { return error.get_error_code() == ErrorCode::kTransport; });
  EXPECT_EQ(steps, "post reload post reload post ");
}

TEST_F(PostLinkTest, RethrowsTheLastFailure) {
  // Four failures are scripted for three attempts, so the third, numbered 2, comes out, with no
  // reload after it.
  EXPECT_THAT([&] { Post(std::vector<int>(4, ErrorCode::kTransient)); },
              ThrowsError(ErrorCode::kTransient, "attempt 2"));
  EXPECT_EQ(steps, "post reload post reload post ");
}

TEST_F(PostLinkTest, GivesUpAtOnceOnAPermanentFailure) {
  EXPECT_THAT([&] { Post({ErrorCode::kTransport}); }, ThrowsError(ErrorCode::kTransport));
  EXPECT_EQ(steps, "post ");
  EXPECT_TRUE(log.Contains("permanent sigchain server error: <error code:5001>"));
}

TEST_F(PostLinkTest, CancellingEndsTheWait) {
  // An hour, so the test ends promptly only if cancelling cuts the wait short.
  settings.delay_ms = 3'600'000;
  ctx->GetCanceler()->Cancel();
  EXPECT_THROW(Post({ErrorCode::kTransient}), ContextCanceledException);
  EXPECT_EQ(steps, "post ");
}

}  // namespace
}  // namespace orvane::test
