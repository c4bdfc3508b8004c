/*
 * Checks, through ParseAuthenticateHeader alone, which spellings are accepted and which reason
 * each kind of refusal gives.
 */
#include "idp/authenticate_header.h"

#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(AuthenticateHeaderTest, ReadsTokensAndQuotedValuesWithOrWithoutCommas) {
  // Covers a blank before '=', a missing comma after a, a comma inside quotes, an empty quoted
  // value and a trailing comma.
  const auto header = ParseAuthenticateHeader(" Bearer a =1 b=\"x, y\",\tc=\"\",").GetResult();
  EXPECT_EQ(header.scheme, "Bearer");
  EXPECT_THAT(header.parameters, ElementsAre(Pair("a", "1"), Pair("b", "x, y"), Pair("c", "")));
}

TEST(AuthenticateHeaderTest, SaysWhatIsMalformed) {
  // A blank after '=' is refused, unlike one before it, and 2000 characters is the shortest text
  // that counts as too long.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no scheme"},
      {"Bearer", "expected key token"},
      {"Bearer a", "expected '='"},
      {"Bearer a= \"x\"", "expected value token or quoted string"},
      {"Bearer a=\"x", "expected value token or quoted string"},
      {"Bearer a=\"x\ny\"", "expected value token or quoted string"},
      {"Bearer a=1,a=2", "duplicate key"},
      {std::string(2000, 'a'), "header is too long (2000)"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_THAT(ParseAuthenticateHeader(text), FailsWith(ErrorCode::kGeneric, reason));
  }
}

}  // namespace
}  // namespace orvane::test
