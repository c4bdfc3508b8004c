#include "net/dns_resolver.h"

#include <chrono>
#include <set>

#include "core/compression.h"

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
  const std::pair<std::string, std::string> cases[] = {
      {"corp.example: no corp.example", "*****: no *****"},
      {"corp.examplecorp.example", "**********"},
      {"corp.exampl", "corp.exampl"},
      {"xcorp.example.", "x*****."},
      {"", ""},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(dns::MaskDomain(text, "corp.example"), masked);
  EXPECT_EQ(dns::MaskDomain("aaaa", "aa"), "**********");
  EXPECT_EQ(dns::MaskDomain("no route", ""), "no route");
}

// A text that repeats the domain from end to end, as a resolver's refusal may, is masked in one
// pass: eight times the text costs about eight times the time, where masking in place costs
// sixty-four.
TEST(MaskDomainTest, CostsTimeInProportionToTheText) {
  const auto seconds_for = [](size_t size) {
    std::string text;
    while (text.size() < size) text += "corp.example ";
    const auto start = std::chrono::steady_clock::now();
    const std::string masked = dns::MaskDomain(text, "corp.example");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(masked.find("corp"), std::string::npos);
    return took.count();
  };
  const double small = seconds_for(256 << 10);
  const double large = seconds_for(2 << 20);
  // Slack for a machine that is busy with other work.
  EXPECT_LT(large, 16 * small + 0.05) << small << " s for 256 KiB, " << large << " s for 2 MiB";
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

// However long the resolver's refusal, and however well it compresses, the error carries a short
// excerpt of it, without the domain it repeats.
TEST_F(ResolverTest, ALongRefusalIsCarriedAsAnExcerpt) {
  resolver_.SetRetryCount(2);
  for (const size_t size : {size_t{256} << 10, size_t{2} << 20}) {
    std::string body;
    while (body.size() < size) body += "corp.example ";
    const HttpAnswer refusal{.status = 503,
                             .body = ToString(gzipDeflate(body)),
                             .headers = {{"Content-Encoding", "gzip"}}};
    try {
      Resolve(refusal);
      ADD_FAILURE() << "no refusal";
    } catch (const HTTPResponseException& error) {
      EXPECT_LT(error.get_error_msg().size(), 1024u) << size;
      EXPECT_THAT(error.get_error_msg(), ::testing::StartsWith("***** *****"));
      EXPECT_THAT(error.get_error_msg(), ::testing::Not(::testing::HasSubstr("corp")));
    }
  }
}

// A resolver chooses how many records one answer holds, compressed: the records that are skipped
// cost the log a few lines, not one line each, so a hundred times as many cost about as much.
TEST_F(ResolverTest, SkippedRecordsCostTheLogNoMoreAsTheyGrow) {
  const auto logged_for = [&](size_t skipped) {
    std::string body = R"({"Status": 0, "TC": false, "Answer": [)";
    for (size_t i = 0; i < skipped; ++i) body += "7,";
    body += R"({"type": 16, "data": "v=1"}]})";
    const auto logged = [&] {
      size_t bytes = 0;
      for (const LogLine& line : alice_.app.log.All()) bytes += line.text.size();
      return bytes;
    };
    const size_t before = logged();
    EXPECT_THAT(
        Resolve({.body = ToString(gzipDeflate(body)), .headers = {{"Content-Encoding", "gzip"}}}),
        ElementsAre("v=1"));
    return logged() - before;
  };
  const size_t small = logged_for(100);
  const size_t large = logged_for(10'000);
  EXPECT_LT(large, small + 1024) << small << " bytes logged for 100 skipped records";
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
