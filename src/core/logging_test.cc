/*
 * Pins the exact layout of a line and the levels that reach a sink, with a recording sink to
 * collect the output.
 */
#include "core/logging.h"

#include <gmock/gmock.h>

#include "testing/runtime/recording_logger.h"

namespace orvane {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

ContextPtr TracedContext() {
  return std::make_shared<Context>("k3J_aQ", std::make_shared<Canceler>());
}

TEST(LabelingLogger, WritesTheFixedLayoutWithoutStraySeparators) {
  test::RecordingLogger sink;
  const ContextPtr ctx = TracedContext();
  // Logged before the tag is added and without fields or suffix, to show that empty parts leave no
  // separators.
  LabelingLogger(&sink, "").Log(ctx, "F", 1, "bare", LogLevel::kInfo);
  ctx->AddLogTag("PL");
  LabelingLogger(&sink, "Service", "main")
      .Log(ctx, "Init", 42, "started", LogLevel::kError, {{"user", "u1"}, {"n", "2"}});

  // Present-day Unix time in milliseconds has thirteen digits; the steady clock's origin is
  // unspecified, so its length stays open.
  const std::string times = R"( \{utc:[0-9]{13} mono:[0-9]+\})";
  EXPECT_THAT(
      sink.Lines(),
      ElementsAre(
          MatchesRegex(R"(::F:1: bare \[OV:I,trace=k3J_aQ\])" + times),
          MatchesRegex(
              R"(Service::Init:42: started \[OV:E,trace=k3J_aQ,PL=.{6}, user=u1, n=2, \(main\)\])" +
              times)));
}

TEST(LabelingLogger, DropsQuietLevelsUnevaluatedAndEverythingWithoutASink) {
  test::RecordingLogger sink;
  const ContextPtr ctx = TracedContext();
  LabelingLogger logger;
  // A critical line passes the level check, so only the missing sink can drop it.
  OV_LOG_TO(logger, ctx, kCritical, "lost");
  logger.SetLogger(&sink);

  int evaluated = 0;
  // The macro tests the level before it builds the text, so the increment must not run.
  OV_LOG_TO(logger, ctx, kWarning, ++evaluated);
  EXPECT_EQ(evaluated, 0);
  { const TraceLogger scope(ctx, "scope", &logger, "F", 1); }
  // Runs past both ends of the known levels. Only 0, 4 and 5 get through, and the debug lines of
  // the scope above must not appear either.
  for (int level = -1; level <= 7; ++level) {
    logger.Log(ctx, "F", 1, StrCat(level), static_cast<LogLevel>(level));
  }
  EXPECT_THAT(sink.Lines(), ElementsAre(MatchesRegex(".* 0 .OV:I.*"), MatchesRegex(".* 4 .OV:E.*"),
                                        MatchesRegex(".* 5 .OV:C.*")));
}

}  // namespace
}  // namespace orvane
