/*
 * Exercises URL parsing, part access and replacement, then the domain names that can be turned
 * into URLs. Each refusal is checked by its exact message, mostly through ParseWithErrMsg, which
 * puts the caller's context in front. The tests share no state, so their order does not matter.
 */
#include "core/url.h"

#include <gmock/gmock.h>

#include "core/fqdn.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using namespace std::string_literals;
using test::ThrowsError;

TEST(Url, PartsAreReadAndReplacedInACopy) {
  const URL original("https://keys.example/a/b?x=1#top");
  EXPECT_EQ(original.GetPortOrDefault(), "443");
  // The copy needs a handle of its own: the setters below must leave the original's text as it
  // was.
  URL copy = original;
  EXPECT_TRUE(copy.SetScheme("wss").ok() && copy.SetHost("proxy.example").ok() &&
              copy.SetPort("8443").ok() && copy.SetPath("/c").ok() && copy.SetQuery("").ok());
  EXPECT_EQ(copy.PrintDebug(),
            "ToString(): \"wss://proxy.example:8443/c#top\" Scheme: wss Port: 8443 "
            "Host: proxy.example Path: /c Query: <unset> Fragment: top");
  EXPECT_EQ(original.ToString(), "https://keys.example/a/b?x=1#top");
  EXPECT_THAT([&] { copy.GetQuery(); }, ThrowsError(1, ExtCode{157}, "No query part in the URL"));
  // GetQuery throws the stored URL error, while value() throws its own std::runtime_error.
  EXPECT_THROW(copy.TryGetQuery().value(), std::runtime_error);
}

TEST(Url, BadInputIsRefused) {
  // The s suffix keeps the bytes after \0; a plain literal would end there and leave a valid URL.
  const std::pair<std::string, std::string> cases[] = {
      {"", "URL is empty"},
      {"keys.example", "Bad scheme"},
      {"https://keys.example:70000", "Port number was not a decimal number between 0 and 65535"},
      {"https://[::1", "Bad IPv6 address"},
      {"https://keys.example\0.evil.example"s, "Malformed input to a URL function"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT([&] { URL::ParseWithErrMsg(c.first, "issuer"); },
                ThrowsError<ClientException>(1, ExtCode{157}, "issuer: " + c.second));
  }
  EXPECT_EQ(URL::Parse("").error().code, 3);
  // With both parts empty the missing scheme is reported, 10; a missing host gives 14 once the
  // scheme is there.
  EXPECT_EQ(URL::FromSchemeHost("", "").error().code, 10);
  EXPECT_EQ(URL::FromSchemeHost("https", "").error().code, 14);
  EXPECT_THAT([] { URL("https", "a b"); }, ThrowsError(1, "Bad hostname"));
}

TEST(Fqdn, IsNormalisedAndValidated) {
  const FQDN domain("  X_y.-Beta- ");
  EXPECT_THAT(domain.GetParts(), ::testing::ElementsAre("x_y", "-beta-"));
  EXPECT_EQ(domain.ToURL(URL::Scheme::HTTPS).ToString(), "https://x_y.-beta-/");
  // Holds only if case is folded first, since 'A' sorts before 'a' in ASCII.
  EXPECT_LT(FQDN("a.b"), FQDN("A.bc"));

  const std::string label(63, 'a');
  // 63 + 1 + 62 + 2 = 128 characters, the longest accepted; one more digit is refused below.
  const std::string longest = label + "." + label.substr(1) + ".1";
  EXPECT_EQ(FQDN(longest).ToString().size(), 128u);
  const std::string malformed = "invalid formatting found when validating domain";
  const std::pair<std::string, std::string> cases[] = {
      {" ", "domain name is empty"}, {longest + "1", "domain name is too long"},
      {label + "a.b", malformed},    {"1.2.3.4", malformed},
      {"a..b", malformed},           {"a.b.", malformed},
      {"a.b/c", malformed}};
  for (const auto& c : cases) {
    EXPECT_THAT([&] { FQDN::ParseWithErrMsg(c.first, "adn"); },
                ThrowsError<ClientException>(1, ExtCode{109}, "adn: " + c.second));
  }
}

}  // namespace
}  // namespace orvane
