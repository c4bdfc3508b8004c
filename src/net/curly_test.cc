#include "net/curly.h"

#include <gmock/gmock.h>

#include "core/base64.h"
#include "core/compression.h"
#include "core/proto_util.h"
#include "core/text.h"
#include "orvane/app.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"

namespace orvane::test {
namespace {

namespace ws = orvane_web_service;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Plays the host by hand.
class CurlyTest : public ::testing::Test, public IWebService {
 protected:
  void WebServiceRequest(const std::string& text) override {
    sent_.push_back(ParseProtoOrThrow<ws::Request>(base64::decode_standard_strict(text)));
  }

  CurlyHTTPRequest Get() const {
    return CurlyHTTPRequest::MakeRequest(ctx_, HTTPMethod::GET, "https://a.example/", {}, "");
  }

  void Answer(const CurlyHTTPRequest& request, const std::string& body,
              const std::string& encoding = "", bool decompressed = false) {
    ws::Response response;
    ws::HTTPResponse& http = *response.mutable_http_response();
    http.set_req_id(request.ReqID());
    http.set_status_code(200);
    http.set_body(body);
    (*http.mutable_headers())["CONTENT-encoding"] = encoding;
    http.set_body_decompressed(decompressed);
    respond_(base64::encode_standard(response.SerializeAsString()));
  }

  ContextPtr ctx_ = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  std::vector<ws::Request> sent_;
  RecordingLogger log_;
  Curly curly_{g_systemClock, &log_};
  Curly::ResponseCallback respond_ = curly_.Init(this);
};

TEST_F(CurlyTest, MatchesAnswersByIdAndIgnoresUnknownAndRepeatedOnes) {
  const auto first = Get(), second = Get();
  EXPECT_THAT(first.ReqID(), MatchesRegex("ov\\|[A-Za-z0-9_-]{22}"));
  const auto first_result = curly_.Do(first), second_result = curly_.Do(second);

  Answer(Get(), "nobody asked");
  Answer(second, "two");
  EXPECT_FALSE(first_result->IsResolved());
  Answer(first, "one");
  Answer(first, "again");

  EXPECT_EQ(first_result->WaitForResolveAndGet(ctx_).Body(), "one");
  EXPECT_EQ(second_result->WaitForResolveAndGet(ctx_).Body(), "two");
  EXPECT_THAT(log_.Lines(), IsEmpty());

  ctx_->Cancel();
  EXPECT_EQ(sent_.size(), 2u) << "a finished request is not cancelled";
}

TEST_F(CurlyTest, CancellingFailsTheRequestAndTellsTheHost) {
  const auto before = Get(), after = Get();
  const auto pending = curly_.Do(before);
  ctx_->Cancel();
  const auto stillborn = curly_.Do(after);
  Answer(before, "late");

  // Even to a waiter who has not been cancelled.
  const auto other = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  EXPECT_THROW(pending->WaitForResolveAndGet(other), ContextCanceledException);
  EXPECT_THROW(stillborn->WaitForResolveAndGet(other), ContextCanceledException);
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[1].cancel_request().req_id(), before.ReqID());
  EXPECT_EQ(sent_[3].cancel_request().req_id(), after.ReqID());
}

TEST_F(CurlyTest, InflatesOnlyWhatIsStillGzipAndNeverPastTheLimit) {
  const std::string packed = ToString(gzipDeflate("text"));
  const auto body_of = [&](const std::string& body, const char* encoding, bool decompressed) {
    const auto request = Get();
    const auto result = curly_.Do(request);
    Answer(request, body, encoding, decompressed);
    const CurlyResponse& response = result->WaitForResolveAndGet(ctx_);
    response.Body();
    std::string moved = response.MoveBody();
    EXPECT_THAT([&] { response.Body(); }, ThrowsError(1, ExtCode::kProgrammingError));
    return moved;
  };
  EXPECT_EQ(body_of(packed, "gzip", false), "text");
  EXPECT_EQ(body_of(packed, "gzip", true), packed);
  EXPECT_EQ(body_of(packed, "GZIP", false), packed);

  const std::string bomb = ToString(gzipDeflate(Bytes(kMaxInflatedSize + 1)));
  EXPECT_THROW(body_of(bomb, "gzip", false), CompressionException);
}

// An excerpt keeps a short text whole, and cuts a long one where a character begins.
TEST(ExcerptTest, KeepsTheStartOfALongTextAndSaysHowMuchIsLeftOut) {
  const std::string fits(kExcerptBytes, 'a');
  EXPECT_EQ(Excerpt(fits), fits);
  const std::string accents = std::string(kExcerptBytes - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(Excerpt(accents), std::string(kExcerptBytes - 1, 'a') + "... (6 more bytes)");
  EXPECT_TRUE(is_utf8(Excerpt(accents)));
}

TEST_F(CurlyTest, LogsOnlyTheLengthOfAnUnreadableAnswer) {
  const auto pending = curly_.Do(Get());
  respond_("*secret-token*");
  EXPECT_TRUE(log_.Contains("orvane_web_service.Response: 14 bytes"));
  EXPECT_FALSE(log_.Contains("secret-token"));
  EXPECT_FALSE(pending->IsResolved());
}

TEST_F(CurlyTest, DeliversTXTRecordsOrTheHostsError) {
  const auto look_up = [&](const std::string& error) {
    const auto result = curly_.Do(CurlyDNSTXTLookupRequest::Make(ctx_, "a.example"));
    ws::Response response;
    auto& dns = *response.mutable_dns_txt_lookup_response();
    dns.set_req_id(sent_.back().dns_txt_lookup_request().req_id());
    dns.set_error(error);
    dns.add_records("b");
    dns.add_records("a");
    for (int i = 0; i < 2; ++i) respond_(base64::encode_standard(response.SerializeAsString()));
    return result->WaitForResolveAndGet(ctx_);
  };
  EXPECT_THAT(look_up(""), ElementsAre("b", "a"));
  EXPECT_EQ(sent_[0].dns_txt_lookup_request().domain(), "a.example");
  EXPECT_THAT([&] { look_up("no route"); }, ThrowsError<CurlError>(5001, "curl error: no route"));
  EXPECT_THAT(log_.Lines(), IsEmpty()) << "a repeated answer is ignored, as for HTTP";
}

// A lookup that nobody waits for any more leaves nothing behind for the host's answer.
TEST_F(CurlyTest, CancellingALookupFailsItAndTellsTheHost) {
  const auto pending = curly_.Do(CurlyDNSTXTLookupRequest::Make(ctx_, "a.example"));
  const std::string id = sent_.back().dns_txt_lookup_request().req_id();
  ctx_->Cancel();
  ASSERT_TRUE(pending->IsResolved());
  const auto other = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  EXPECT_THROW(pending->WaitForResolveAndGet(other), ContextCanceledException);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].cancel_request().req_id(), id);

  ws::Response late;
  late.mutable_dns_txt_lookup_response()->set_req_id(id);
  late.mutable_dns_txt_lookup_response()->add_records("stale");
  respond_(base64::encode_standard(late.SerializeAsString()));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(CurlyTest, RefusesMisuse) {
  const auto request = Get();
  Curly unbound(g_systemClock, &log_);
  EXPECT_THAT([&] { unbound.Do(request); }, ThrowsError(1, ExtCode::kCurlyInitialization));
  EXPECT_THAT([&] { curly_.Init(this); }, ThrowsError(1, ExtCode::kCurlyInitialization));

  const auto pending = curly_.Do(request);
  EXPECT_THAT([&] { curly_.Do(request); }, ThrowsError(1, ExtCode::kDuplicateRequestId));
  Answer(request, "for the first");
  EXPECT_EQ(pending->WaitForResolveAndGet(ctx_).Body(), "for the first");
  EXPECT_THAT([&] { pending->WaitForResolveAndGet(ctx_->CloneToMain()); },
              ThrowsError(1, ExtCode::kAsyncValueOnMainThread));
}

// The first host that everybody writes answers with synchronous HTTP, inside the call.
class EagerHost : public IWebService {
 public:
  void WebServiceRequest(const std::string& text) override {
    const auto request = ParseProtoOrThrow<ws::Request>(base64::decode_standard_strict(text));
    ws::Response response;
    if (request.has_http_request()) {
      response.mutable_http_response()->set_req_id(request.http_request().req_id());
      response.mutable_http_response()->set_body("at once");
    } else {
      response.mutable_dns_txt_lookup_response()->set_req_id(
          request.dns_txt_lookup_request().req_id());
      response.mutable_dns_txt_lookup_response()->add_records("at once");
    }
    respond(base64::encode_standard(response.SerializeAsString()));
  }

  Curly::ResponseCallback respond;
};

TEST_F(CurlyTest, TakesAnAnswerGivenInsideTheRequestOnceTheCallHasReturned) {
  EagerHost host;
  Curly curly(g_systemClock, &log_);
  host.respond = curly.Init(&host);

  const auto http = curly.Do(Get());
  EXPECT_EQ(http->WaitForResolveAndGet(ctx_).Body(), "at once");
  const auto dns = curly.Do(CurlyDNSTXTLookupRequest::Make(ctx_, "a.example"));
  EXPECT_THAT(dns->WaitForResolveAndGet(ctx_), ElementsAre("at once"));
  EXPECT_TRUE(log_.Contains("the host answered inside WebServiceRequest"));
}

}  // namespace
}  // namespace orvane::test
