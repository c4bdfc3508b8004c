// What comes back through the host's web service: envelopes, and the TXT records in them.

#include "core/base64.h"
#include "core/compression.h"
#include "crypto/labels.h"
#include "fuzz/target.h"
#include "idp/delegation.h"
#include "net/dns_resolver.h"
#include "net/rest_orvaned_client.h"
#include "net/server_keys.h"
#include "proto/orvaned/v1/server_keys.pb.h"
#include "proto/orvaned/v1/sigchain_fetch.pb.h"
#include "testing/client/client.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using Envelope = orvane_web_service::Response;

constexpr char kRecord[] = "v=wexaadn example.com=login.provider.example";

Envelope HttpEnvelope(uint64_t status, ByteView body) {
  Envelope envelope;
  envelope.mutable_http_response()->set_status_code(status);
  envelope.mutable_http_response()->set_body(ToString(body));
  return envelope;
}

// Has the real Curly take one answer for a request, at once. A caller who is left waiting, or who
// tries again, is cancelled.
class InstantWeb : public ICurly, IWebService {
 public:
  // Makes the host's text, given the id of the request.
  using Answer = std::function<std::string(const std::string&)>;

  explicit InstantWeb(Answer answer) : answer_(std::move(answer)) {}
  explicit InstantWeb(Envelope envelope)
      : InstantWeb([envelope](const std::string& id) mutable {
          if (envelope.has_http_response()) envelope.mutable_http_response()->set_req_id(id);
          envelope.mutable_dns_txt_lookup_response()->set_req_id(id);
          return base64::encode_standard(envelope.SerializeAsString());
        }) {}

  std::shared_ptr<AsyncValueReader<CurlyResponse>> Do(const CurlyHTTPRequest& request) override {
    return exchange(request);
  }
  std::shared_ptr<AsyncValueReader<TXTRecords>> Do(
      const CurlyDNSTXTLookupRequest& request) override {
    return exchange(request);
  }

 private:
  void WebServiceRequest(const std::string&) override {}

  template <typename Request>
  auto exchange(const Request& request) -> decltype(Do(request)) {
    auto pending = curly_.Do(request);
    deliver_(answer_(request.ReqID()));
    if (!pending->IsResolved() || std::exchange(asked_, true)) request.GetCtx()->Cancel();
    return pending;
  }

  const Answer answer_;
  bool asked_ = false;
  Curly curly_{g_systemClock, nullptr};
  const Curly::ResponseCallback deliver_ = curly_.Init(this);
};

class WebTarget : public FuzzTarget {
 protected:
  ContextPtr newCall() {
    client_.app.log.Clear();
    return client_.Ctx();
  }

  KeyServer server_;
  Machine machine_;
  Client client_{server_, machine_, {.uid = UserID("alice"), .token = "token"}};
};

class WebEnvelopes : public WebTarget {
 public:
  std::vector<Input> Seeds() override {
    v1::GetSigchainBatchResponse answer;
    (*answer.mutable_results())["bob"].mutable_response()->set_more(true);
    const Envelope plain = HttpEnvelope(200, answer.SerializeAsString());
    Envelope zipped = HttpEnvelope(200, gzipDeflate(answer.SerializeAsString()));
    (*zipped.mutable_http_response()->mutable_headers())["content-encoding"] = "gzip";
    const Envelope refusal = HttpEnvelope(403, R"({"code": 7, "message": "denied"})");
    Envelope records;
    records.mutable_dns_txt_lookup_response()->add_records(kRecord);

    return {{kKeyServer, plain.SerializeAsString()},
            {kKeyServer, zipped.SerializeAsString()},
            {kKeyServer, refusal.SerializeAsString()},
            {kLookup, records.SerializeAsString()},
            {kStrayText, base64::encode_standard(zipped.SerializeAsString())}};
  }

  bool Run(const Input& input) override {
    if (input.variant % kVariants == kStrayText) {
      InstantWeb web([&](const std::string&) { return input.data; });
      Expect(!callKeyServer(web) && !lookUp(web), "an answer without its id reaches no request");
      return true;
    }
    Envelope envelope;
    if (!envelope.ParseFromString(input.data)) return false;
    InstantWeb web(envelope);
    return input.variant % kVariants == kKeyServer ? callKeyServer(web) : lookUp(web);
  }

 private:
  enum Variant : uint8_t { kKeyServer, kLookup, kStrayText, kVariants };

  // A refusal by the server is an answer too.
  bool callKeyServer(ICurly& web) {
    RESTOrvanedClient api(&client_.gctx, server_.Address(), "token", &web);
    return Accepts([&] {
      try {
        api.GetSigchainBatch(newCall(), {});
      } catch (const HTTPResponseException& refusal) {
        ExpectClearError(refusal.ToErrorDesc());
      }
    });
  }

  bool lookUp(ICurly& web) {
    const ContextPtr ctx = newCall();
    return Accepts([&] {
      web.Do(CurlyDNSTXTLookupRequest::Make(ctx, "acme.example"))->WaitForResolveAndGet(ctx);
    });
  }
};

// The data is one record or, for an odd variant, the answer of a DNS-over-HTTPS resolver.
class TxtRecords : public WebTarget {
 public:
  std::vector<Input> Seeds() override {
    return {
        {0, kRecord},
        {1, StrCat(R"({"Status": 0, "TC": false, "Answer": [{"type": 5, "data": "other"},)",
                   R"({"name": "acme.example", "type": 16, "data": "\")", kRecord, R"(\""}]})")}};
  }

  bool Run(const Input& input) override {
    std::vector<std::string> records = {input.data};
    if (input.variant % 2 == 1 && !Accepts([&] { records = resolve(input.data); })) return false;

    const std::set<idp_dns::Delegation> found = idp_dns::ParseDelegations(records);
    for (const std::string& record : records) {
      Accepts([&] {
        const idp_dns::Delegation delegation = idp_dns::ParseDelegation(record);
        Expect(found.contains(delegation), "a bad record does not hide a good one");
        // The domain goes into a URL as it is.
        Expect(delegation.idp_domain.ToString().find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyz0123456789-_.") == std::string::npos,
               "a provider's domain is a plain host name");
      });
    }
    return !found.empty();
  }

 private:
  std::vector<std::string> resolve(const std::string& body) {
    InstantWeb web(HttpEnvelope(200, body));
    return dns::ResolverOverHTTPSJSON(&client_.gctx, web, URL::Parse("https://dns.example").value())
        .ResolveTXT(newCall(), FQDN("acme.example"));
  }
};

// The key server's own keys, as it answers for them: the keys, their certificate chains with the
// server's name, and the OCSP staples.
class ServerKeyAnswers : public FuzzTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    server_.Tamper<v1::ServerKeysResponse>(kEndpoint, [&](const auto& answer) {
      seeds.push_back({0, answer.SerializeAsString()});
    });
    keys_.UpdateServerKeys(client_.Ctx());
    server_.Behave();
    return seeds;
  }

  bool Run(const Input& input) override {
    client_.app.log.Clear();
    server_.AnswerNext(kEndpoint, {.body = input.data});
    const bool accepted = Accepts([&] { keys_.UpdateServerKeys(client_.Ctx()); });
    server_.Behave();
    if (!accepted) return false;
    // The server has one key, so each that is believed must verify what the server signs.
    const auto signature = server_.Identity().Sign(labels::kSigMeetingBinding, kHash);
    for (const auto& key : keys_.GetVerifiedServerSigningKeys()) {
      Expect(Accepts([&] { key.Verify(labels::kSigMeetingBinding, kHash, signature); }),
             "only the server's own keys are believed");
    }
    return !keys_.GetVerifiedServerSigningKeys().empty();
  }

 private:
  static constexpr char kEndpoint[] = "serverKeys";
  static constexpr Hash32 kHash{1};

  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  Machine machine_;
  const std::string token_ =
      server_.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
  Client client_{server_, machine_, {.uid = UserID("alice"), .token = token_, .clock = &clock_}};
  IServerKeys& keys_ = *client_.gctx.GetServerKeys();
};

const bool kRegistered = RegisterTarget<WebEnvelopes>("web_envelopes") &&
                         RegisterTarget<TxtRecords>("txt_records") &&
                         RegisterTarget<ServerKeyAnswers>("server_keys");

}  // namespace
}  // namespace orvane::test
