/*
 * Drives the client through alice_.Api() against the fixture's key server, which records the calls
 * it gets and plays back the answers queued for an endpoint. Most tests queue answers, send a
 * contact info request with Ask(), and then check the error thrown or the calls recorded. Queued
 * answers are used up one per attempt and the server then behaves normally again, so the number
 * queued decides how many attempts fail. Settings are shared by the whole process, and the test
 * that changes them puts them back.
 */
#include "net/rest_orvaned_client.h"

#include <set>

#include "core/compression.h"
#include "net/dummy_orvaned_client.h"
#include "orvane/settings.h"
#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Must equal the path that GetUserContactInfo requests, since queued answers and recorded calls
// are looked up by it.
constexpr char kContactInfo[] = "userContactInfo";

// The cast lets a test give any number as the code. The text "refused" is what the cases below
// look for in the error.
ApiError Refusal(uint64_t status, int code) {
  return {status, static_cast<OrvanedErrorCode>(code), "refused"};
}

// Ask() without an argument uses Alice's own context. The overload serves tests that need another
// context or must cancel the one in use.
class RestClientTest : public ClientFixture {
 protected:
  v1::GetUserContactInfoResponse Ask() { return Ask(alice_.Ctx()); }
  v1::GetUserContactInfoResponse Ask(const ContextPtr& ctx) {
    return alice_.Api().GetUserContactInfo(ctx, uid_);
  }
};

// The server refuses a request whose signature does not cover what arrived.
TEST_F(RestClientTest, RetriesWithTheMarkANewIdAndANewSignature) {
  // Requests are signed only once a device key exists, so without this the signer checks below
  // would fail.
  alice_.PostNewDeviceKey();
  // Two separate grounds for a retry: the first answer is transient by its status, the second by
  // its code, as 400 alone is final. Two failures and one success make three calls.
  server_.FailNext(kContactInfo, Refusal(503, 10));
  server_.FailNext(kContactInfo, Refusal(400, 17));

  EXPECT_EQ(Ask().emails(0).email(), "alice@example.com");

  const auto calls = server_.Calls(kContactInfo);
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> ids;
  for (size_t i = 0; i < calls.size(); ++i) {
    ids.insert(calls[i].http.req_id());
    // The mark is false, true, true: the first attempt is no retry.
    EXPECT_EQ(calls[i].is_retry, i > 0);
    ASSERT_TRUE(calls[i].signer);
    EXPECT_EQ(calls[i].signer->uid, uid_);
    EXPECT_EQ(calls[i].signer->key, alice_.device_key->PublicSigningKey().to_string());
  }
  // A set drops duplicates, so three entries mean that no id was used twice.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_NE(HeaderOf(calls[0].http, "x-orvane-auth"), HeaderOf(calls[1].http, "x-orvane-auth"));
  EXPECT_FALSE(alice_.app.HasLogged(token_));
}

TEST_F(RestClientTest, GivesUpAfterFiveAttemptsWithTheLastFailure) {
  // Four refusals and one unreachable answer fill the five attempts, so the 500 queued after them
  // is never fetched. A sixth attempt would receive it and throw a different error from the one
  // expected.
  server_.FailNext(kContactInfo, Refusal(429, 0), 4);
  server_.AnswerNext(kContactInfo, HttpAnswer::Unreachable());
  server_.FailNext(kContactInfo, Refusal(500, 0));
  EXPECT_THAT([&] { Ask(); }, ThrowsError<CurlError>(5001));
  EXPECT_EQ(server_.CallCount(), 5u);
  EXPECT_TRUE(alice_.app.HasLogged("failed despite 5 retries"));
}

// Five refusals whose compressed body is no JSON, a gateway's page. Each attempt's log line, the
// line that gives up and the caller's error carry an excerpt of it: a body of 4 MiB costs the log
// and the caller what one of 4 KiB does.
TEST_F(RestClientTest, ACompressedRefusalIsLoggedAndCarriedAsAnExcerpt) {
  // Makes one call that fails five times with a page of about `size` bytes. Returns the bytes this
  // added to the log and the length of the message the caller got.
  const auto cost = [&](size_t size) {
    const std::string page = "<html>busy" + std::string(size, '.');
    server_.AnswerNext(kContactInfo,
                       {.status = 503,
                        .body = ToString(gzipDeflate(page)),
                        .headers = {{"Content-Encoding", "gzip"}}},
                       5);
    const auto logged = [&] {
      size_t bytes = 0;
      for (const LogLine& line : alice_.app.log.All()) bytes += line.text.size();
      return bytes;
    };
    // The log keeps the lines of the earlier run, so only the difference belongs to this one.
    const size_t before = logged();
    std::string carried;
    try {
      Ask();
      // Does not stop the test, but leaves `carried` empty, so the check below fails as well.
      ADD_FAILURE() << "no refusal";
    } catch (const InternalError& error) {
      carried = error.get_error_msg();
    }
    EXPECT_THAT(carried, HasSubstr("<html>busy..."));
    return std::pair{logged() - before, carried.size()};
  };
  const auto [small_log, small_error] = cost(4 << 10);
  // 4 << 20 is 1024 times 4 << 10. The margins below, 256 and 16 bytes, leave no room for growth
  // with the body.
  const auto [large_log, large_error] = cost(4 << 20);
  EXPECT_LT(large_log, small_log + 256) << small_log << " bytes logged for 4 KiB";
  EXPECT_LT(large_error, small_error + 16);
  // The comparisons above would also pass if both sizes were equally costly, so this caps the log
  // at 32768 bytes.
  EXPECT_LT(large_log, 32u << 10);
}

TEST_F(RestClientTest, FiveTransportFailuresGiveTheTransportError) {
  // The fault sits in the link, so the attempts are counted there and not at the server.
  alice_.app.web.Inject(WebLink::Fault::kFail, "", WebLink::kAlways);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT([&] { Ask(); }, ThrowsError<CurlError>(ErrorCode::kTransport));
  EXPECT_EQ(alice_.app.web.CountRequests(), 5u);
  // Five attempts have four gaps between them, so the bound asks for 375 ms a gap on average. A
  // slow machine cannot break a lower bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Each answer is queued once. If the client tried again, it would get a normal answer, so both the
// missing error and the second call would show.
TEST_F(RestClientTest, FinalAnswersAreAskedForOnce) {
  struct Case {
    HttpAnswer answer;
    int code;
    ExtCode ext;
    std::string text;
  };
  // 400 with code 16 is final where code 17 is retried, and a code sent as the string "17" does
  // not count as 17. The status 2^32 + 503 would become a transient 503 if it were cut to 32 bits.
  // The last two cases arrive with status 200 and fail only when the body is decoded.
  const Case cases[] = {
      {Refusal(501, 3).ToAnswer(), 1, ExtCode::kHttpResponse, "refused"},
      {Refusal(400, 16).ToAnswer(), 16, ExtCode::kHttpResponse, "please upgrade"},
      {Refusal(409, 27).ToAnswer(), 2, ExtCode::kSigchainServer, "refused"},
      {Refusal(403, 54).ToAnswer(), 70000, ExtCode::kHttpResponse, "refused"},
      {{404, "<html>"}, 1, ExtCode::kHttpResponse, "<html>"},
      {{400, R"({"code": "17", "message": 1})"}, 1, ExtCode::kHttpResponse, R"("code": "17")"},
      {{uint64_t{1} << 32 | 503, "odd"}, 1, ExtCode::kHttpResponse, "odd"},
      {{200, "\xff\xff"}, 6001, ExtCode::kProtobufParse, "orvaned.v1.GetUserContactInfoResponse"},
      {{200, "not gzip", {{"Content-Encoding", "gzip"}}}, 2, ExtCode::kCompression, ""},
  };
  for (const auto& [answer, code, ext, text] : cases) {
    const size_t before = server_.CallCount();
    server_.AnswerNext(kContactInfo, answer);
    EXPECT_THAT([&] { Ask(); }, ThrowsError(code, ext, text)) << answer.body;
    EXPECT_EQ(server_.CallCount(), before + 1) << answer.body;
  }

  // A 302 is not treated as a failure here: its empty body parses to a response without emails.
  server_.AnswerNext(kContactInfo, {.status = 302});
  EXPECT_TRUE(Ask().emails().empty());
}

TEST_F(RestClientTest, RefusesAnyButAWorkerContextBeforeSending) {
  const ContextPtr main = alice_.Ctx()->CloneToMain();
  // The name in the error shows that the check reports the public method and not the helper it
  // runs in.
  EXPECT_THAT([&] { Ask(main); }, ThrowsError(1, ExtCode::kNotWorkerThread, "GetUserContactInfo("));
  EXPECT_THAT([&] { alice_.Api().PostDeviceKey(main, {}); },
              ThrowsError(1, ExtCode::kNotWorkerThread));
  // Counted at the link, so this also rules out requests that never reached the server.
  EXPECT_EQ(alice_.app.web.CountRequests(), 0u);
}

TEST_F(RestClientTest, CancellingEndsTheWaitAndTheRetries) {
  // Silence leaves an attempt waiting for its answer, while the endless 503 keeps the client in
  // its retries. Cancelling must end both.
  for (const HttpAnswer& answer : {HttpAnswer::Silence(), Refusal(503, 0).ToAnswer()}) {
    const size_t before = server_.CallCount();
    server_.AnswerNext(kContactInfo, answer, KeyServer::kForever);
    const ContextPtr ctx = alice_.Ctx();
    Job call([&] { Ask(ctx); });
    // Cancelling before the request has arrived would test neither case.
    ASSERT_TRUE(server_.WaitForCalls(kContactInfo, before + 1));
    ctx->Cancel();
    EXPECT_THROW(call.Get(), ContextCanceledException);
    server_.Behave();
  }
  // The server may learn of the cancellation after the caller has its exception, so this waits for
  // it. The first id belongs to the silent call of the first round.
  PumpUntil([&] { return !server_.CanceledRequestIDs().empty(); });
  EXPECT_EQ(server_.CanceledRequestIDs()[0], server_.Calls()[0].http.req_id());
}

TEST_F(RestClientTest, SignsOnlyWithADeviceKeyAndKeepsTheTokenInTheBody) {
  Ask();
  alice_.PostNewDeviceKey();
  const std::string new_token = server_.IssueToken(uid_);
  // The refused call shows that the client goes on sending the old token until UpdateAccessToken
  // is called.
  server_.RevokeToken(token_);
  EXPECT_THROW(Ask(), HTTPResponseException);
  alice_.Api().UpdateAccessToken(new_token);
  alice_.gctx.setInitAuthOptions({.enable_pqc = false});
  Ask();

  const auto calls = server_.Calls();
  // The calls are an Ask without a key, the device key post, the refused Ask and the last Ask.
  // Four in all also means that the refusal was not retried.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_FALSE(calls[0].signer);
  EXPECT_FALSE(calls[1].signer) << "version 1.0";
  EXPECT_TRUE(calls[3].signer);
  EXPECT_EQ(HeaderOf(calls[0].http, "x-orvane-version"), "7.2.0");
  EXPECT_EQ(HeaderOf(calls[0].http, "x-orvane-feature-flags"), "pqc-writer");
  EXPECT_EQ(HeaderOf(calls[3].http, "x-orvane-feature-flags"), "pqc-reader");
  // Clearing the payload on a copy leaves the URL, headers and other fields, and the token must
  // appear in none of them.
  HttpRequest visible = calls[3].http;
  visible.clear_payload();
  EXPECT_THAT(visible.SerializeAsString(), Not(HasSubstr(new_token)));
}

TEST_F(RestClientTest, RefusesSigningAnswersThatLackAField) {
  // Three answers without content, one for each call below. They parse to messages in which no
  // field is set.
  server_.AnswerNext("", {}, 3);
  EXPECT_THAT([&] { alice_.Api().ServerKeys(alice_.Ctx()); }, ThrowsError(6002, "keys is empty"));
  EXPECT_THAT([&] { alice_.Api().SignKeyForMeeting(alice_.Ctx(), {}, {}, true); },
              ThrowsError(6002));
  EXPECT_THAT([&] { alice_.Api().SignKeyForPhoneCall(alice_.Ctx(), {}, {}, false); },
              ThrowsError(6002));
  EXPECT_TRUE(
      server_.Requests<v1::SignKeyForMeetingRequest>("signKeyForMeeting").at(0).is_leader());
}

TEST_F(RestClientTest, AttestationPostsCarryTheirArguments) {
  // The single byte 7 must come out as the id "\x07" below.
  const MeetingParticipant self{.muid = {{7}}};
  const auto post = [&](const std::string& isk) {
    alice_.Api().PostIDPAttestation(alice_.Ctx(), self, isk, IDPProtocolVersion::V2,
                                    FromUnixNanos(5), true, false, "signed");
  };
  // Fails before sending, which is why only two calls are recorded in the end.
  EXPECT_THAT([&] { post(""); }, ThrowsError<ClientException>(1, "passed empty ISK"));
  server_.AnswerNext("attestation", {}, 2);
  post("isk");
  // The two visibility flags are the reverse of those in the first post.
  alice_.Api().PostSigchainIDPAttestation(alice_.Ctx(), self, "isk", 9, true, {}, false, true, "");

  const auto calls = server_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].version, "1.2");
  const auto first = calls[0].Arg<v1::PostIDPAttestationRequest>();
  EXPECT_EQ(first.sigchain_token().token(), token_);
  EXPECT_EQ(first.meeting_user_id().id(), "\x07");
  EXPECT_EQ(first.attestation_exp().time(), 5);
  EXPECT_EQ(first.idp_protocol_version(), 2u);
  EXPECT_TRUE(first.id_visibility().identifier().email());
  EXPECT_FALSE(first.id_visibility().identifier().name());
  EXPECT_EQ(calls[1].version, "2.0");
  EXPECT_EQ(calls[1].Arg<v1::PostSigchainIDPAttestationRequest>().user_chain_seqno().seqno(), 9u);
}

TEST_F(RestClientTest, TellsTheDeploymentFromTheAddress) {
  struct Case {
    bool gov_special;
    std::string address;
    uint32_t cloud_id;
    bool is_dev;
  };
  // Only the host counts: a port or a missing scheme changes nothing, and "dev.example" in the
  // path does not make a deployment a development one. With the setting on, an unknown host
  // becomes one.
  const Case cases[] = {
      {false, "https://keys.example.com", 0, false},
      {false, "https://keys.dev.example:8443", 0, true},
      {false, "keys.dev.example:8443", 0, true},
      {false, "https://keys.example.com/dev.example", 0, false},
      {false, "https://keys.gov.example", 2, false},
      {true, "https://keys.gov.example", 2, false},
      {true, "https://keys.elsewhere.example", 0, true},
  };
  const Settings original = *GetSettings();
  for (const auto& [gov_special, address, cloud_id, is_dev] : cases) {
    // Set before UpdateAddress, so that the address is judged under the settings of this case.
    SetSettings({.is_sdk_gov_special = gov_special});
    alice_.Api().UpdateAddress(address);
    EXPECT_EQ(alice_.Api().GetCloudID(), cloud_id) << address;
    EXPECT_EQ(alice_.Api().IsDev(), is_dev) << address;
  }
  SetSettings(original);
}

TEST(DummyClientTest, RefusesRequestsByName) {
  // A main thread context will do, because the dummy refuses by method name and not by the kind of
  // context.
  const auto ctx = Context::NewMainThreadContext(SourceApplication::NONE);
  EXPECT_THAT(
      [&] { DummyOrvanedClient().ServerKeys(ctx); },
      ThrowsError(1, ExtCode::kNotImplementedInDummy, "ServerKeys not implemented in dummy"));
}

}  // namespace
}  // namespace orvane::test
