#include "net/dns_resolver.h"

#include <set>

#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;

class ResolverTest : public ClientFixture {
 protected:
  std::vector<std::string> Resolve(const HttpAnswer& answer) {
    server_.AddSite("https://dns.example/", [answer](const HttpRequest&) { return answer; });
    return resolver_.ResolveTXT(alice_.Ctx(), FQDN("corp.example"));
  }

  dns::ResolverOverHTTPSJSON resolver_{&alice_.gctx, alice_.curly,
                                       URL("https://dns.example/q?old=1")};
  const HttpAnswer no_records_{.body = R"({"Status": 0, "TC": false, "Answer": []})"};
};

TEST(MaskDomainTest, HidesEveryMentionAndLeavesTextWithoutADomainAlone) {
  EXPECT_EQ(dns::MaskDomain("corp.example: no corp.example", "corp.example"), "*****: no *****");
  EXPECT_EQ(dns::MaskDomain("no route", ""), "no route");
}

TEST_F(ResolverTest, KeepsTheTextsOfTXTRecordsAndSkipsTheRest) {
  EXPECT_THAT(Resolve({.body = R"({"Status": "0", "Answer": [
                {"type": 5, "data": "alias"}, {"type": 16, "data": "\"a\" \"b\""}, 7,
                {"type": 16, "data": "plain"}, {"type": 16, "data": "\"\""}, {"type": -1},
                {"type": 16, "data": "\""}, {"type": 16, "data": ""}, {"type": 16, "data": 1}]})"}),
              ElementsAre("a\" \"b", "plain", "", "\""));
  EXPECT_TRUE(alice_.app.HasLogged("key \"TC\" not found"));
  EXPECT_TRUE(alice_.app.HasLogged("key \"Status\" is of unexpected type"));

  const HttpRequest request = server_.HttpRequests().at(0);
  EXPECT_EQ(request.url(), "https://dns.example/q?name=corp.example&type=TXT");
  EXPECT_EQ(HeaderOf(request, "accept"), "application/dns-json");
  EXPECT_FALSE(request.privacy_mode());
}

TEST_F(ResolverTest, RefusesFailedAndShapelessAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Status": 3, "Answer": []})", "DNS response code: 3"},
      {R"({"Status": 0})", "No \"Answer\" field"},
      {R"({"Status": 0, "Answer": {}})", "is not an array"},
      {"[]", "JSON parse error"},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_THAT([&] { Resolve({.body = body}); }, ThrowsError(1, text));
  }
}

TEST_F(ResolverTest, RetriesAndKeepsTheDomainOutOfTheLog) {
  resolver_.SetRetryCount(2);
  alice_.app.web.InjectAnswer(204, "");
  EXPECT_TRUE(Resolve(no_records_).empty());

  EXPECT_THAT([&] { Resolve({503, "busy"}); }, ThrowsError<HTTPResponseException>(1, "busy"));
  EXPECT_THROW(Resolve({.transport_error = "no route to /q?name=corp.example"}), CurlError);
  EXPECT_EQ(alice_.app.web.CountRequests(), 6u);
  // A late answer to one attempt must not pass for the next one's.
  const std::vector<HttpRequest> seen = server_.HttpRequests("https://dns.example/");
  ASSERT_EQ(seen.size(), 5u);
  std::set<std::string> ids;
  for (const HttpRequest& request : seen) ids.insert(request.req_id());
  EXPECT_EQ(ids.size(), seen.size());
  EXPECT_TRUE(alice_.app.HasLogged("to url: ***** with HTTP status code: 503"));
  EXPECT_TRUE(alice_.app.HasLogged("with curl connection failure"));
  EXPECT_FALSE(alice_.app.HasLogged("corp.example"));
}

TEST_F(ResolverTest, OnlyTheProxySeesTheDevicesToken) {
  resolver_.SetProxyURL("https://proxy.example");
  EXPECT_THAT([&] { Resolve(no_records_); }, ThrowsError(1, "cannot create device auth token"));
  alice_.PostNewDeviceKey();
  Resolve(no_records_);

  const auto requests = server_.HttpRequests("https://dns.example/");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].privacy_mode());
  EXPECT_EQ(requests[0].additional_proxy_tunnel(), "https://proxy.example");
  EXPECT_EQ(requests[0].request_headers().size(), 1u);
  const std::string bearer =
      requests[0].additional_proxy_tunnel_headers().at("proxy-authorization");
  ASSERT_TRUE(bearer.starts_with("Bearer "));
  EXPECT_TRUE(server_.IsKnownDevice(
      VerifyDeviceToken(bearer.substr(7), "CONNECT", "dns.example:443", {}, std::nullopt, clock_)));
  // A token is good for a while, not for ever.
  clock_.Advance(kDeviceTokenSlack + std::chrono::seconds(1));
  EXPECT_THROW(
      VerifyDeviceToken(bearer.substr(7), "CONNECT", "dns.example:443", {}, std::nullopt, clock_),
      ApiError);
}

}  // namespace
}  // namespace orvane::test
