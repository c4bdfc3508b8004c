/*
 * Checks WebLink by acting as its handler: it counts the requests that get through and records the
 * status of each answer that comes back. One test runs through the faults, looking before and
 * after a release while it pumps the main thread itself. The other uses up a rule on a link with
 * its own thread, and so waits for answers instead of pumping.
 */
#include "testing/host/web_link.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/proto_util.h"
#include "proto/orvane_web_service/web_service.pb.h"
#include "testing/host/recorder.h"

namespace orvane::test {
namespace {

using Fault = WebLink::Fault;

// Tests of retries and time-outs prove nothing if a fault does not do what it says.
class WebLinkTest : public testing::Test, public WebHandler {
 protected:
  std::optional<std::string> HandleWebRequest(const std::string&) override {
    ++served_;
    orvane_web_service::Response response;
    response.mutable_http_response()->set_status_code(200);
    return base64::encode_standard(response.SerializeAsString());
  }

  // Records each answer's status, which is 0 for a transport error.
  void Listen(WebLink& link) {
    link.Connect([this](const std::string& text) {
      const auto response =
          ParseProtoOrThrow<orvane_web_service::Response>(base64::decode_standard_strict(text));
      statuses_.Add(response.http_response().status_code());
    });
  }

  static void Send(WebLink& link, const std::string& url) {
    orvane_web_service::Request request;
    request.mutable_http_request()->set_url(url);
    link.WebServiceRequest(base64::encode_standard(request.SerializeAsString()));
  }

  // Atomic because the handler runs on the link's thread under kOwnThread.
  std::atomic<int> served_ = 0;
  Recorder<uint64_t> statuses_;
};

TEST_F(WebLinkTest, EachFault) {
  const struct {
    Fault fault;
    // An empty list means no answer at all, while {0} is one transport error. kLoseAnswer is thus
    // served once and still yields 0.
    int served_before_release, served;
    std::vector<uint64_t> before_release, statuses;
  } cases[] = {
      {Fault::kFail, 0, 0, {0}, {0}},        {Fault::kLoseAnswer, 1, 1, {0}, {0}},
      {Fault::kDrop, 0, 0, {}, {}},          {Fault::kHoldRequest, 0, 1, {}, {200}},
      {Fault::kHoldAnswer, 1, 1, {}, {200}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(&test - cases);
    served_ = 0;
    statuses_.Clear();
    WebLink link(this);
    Listen(link);
    link.Inject(test.fault);
    Send(link, "/kwk");
    // Nothing may arrive inside the call to Send; the answer needs the pump below.
    EXPECT_TRUE(statuses_.empty());

    PumpPending();
    EXPECT_EQ(served_, test.served_before_release);
    EXPECT_EQ(statuses_.All(), test.before_release);
    link.Release();
    PumpPending();
    EXPECT_EQ(served_, test.served);
    EXPECT_EQ(statuses_.All(), test.statuses);
  }
}

TEST_F(WebLinkTest, ARuleTakesOnlyItsTargetAndRunsOut) {
  WebLink link(this, WebLink::Delivery::kOwnThread);
  Listen(link);
  link.InjectAnswer(503, "", "kwk", 2);
  for (const char* url : {"/kwk", "/event", "/kwk", "/kwk"}) Send(link, url);
  // The first two /kwk use up the rule and get 503. /event does not match and the last /kwk finds
  // the rule spent, so both get the handler's 200.
  for (const uint64_t status : {503, 200, 503, 200}) EXPECT_EQ(statuses_.Next(), status);
  EXPECT_EQ(link.CountRequests("kwk"), 3);
}

}  // namespace
}  // namespace orvane::test
