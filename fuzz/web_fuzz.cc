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

// Holds no quote or backslash, so TxtRecords can paste it into a JSON string unescaped.
constexpr char kRecord[] = "v=wexaadn example.com=login.provider.example";

// Leaves the request id unset; InstantWeb fills it in once the request exists.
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
          // A mutable_ accessor creates the message it returns, so without this test a lookup's
          // envelope would gain an empty HTTP response.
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
  // Nothing needs carrying: exchange has the request at hand, takes the id from it and delivers
  // the answer itself.
  void WebServiceRequest(const std::string&) override {}

  template <typename Request>
  auto exchange(const Request& request) -> decltype(Do(request)) {
    // The request must be pending before its answer is delivered, since an answer whose id nobody
    // waits for is ignored.
    auto pending = curly_.Do(request);
    deliver_(answer_(request.ReqID()));
    // asked_ is set only when an answer has resolved its request, because || skips the exchange
    // otherwise. A first request that resolves goes through and sets it; a second, such as a retry
    // after an error status, is cancelled even though it resolved. A request left unresolved is
    // cancelled at once, so the caller's wait ends.
    if (!pending->IsResolved() || std::exchange(asked_, true)) request.GetCtx()->Cancel();
    return pending;
  }

  const Answer answer_;
  bool asked_ = false;
  // Must stay above deliver_, whose initializer calls Init on it; members are built in the order
  // of declaration.
  Curly curly_{g_systemClock, nullptr};
  const Curly::ResponseCallback deliver_ = curly_.Init(this);
};

class WebTarget : public FuzzTarget {
 protected:
  // The client is kept from one input to the next, so its log is emptied before each call.
  ContextPtr newCall() {
    client_.app.log.Clear();
    return client_.Ctx();
  }

  KeyServer server_;
  Machine machine_;
  // Built from server_ and machine_, so it has to be declared after both.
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

    // The first four are bare envelopes that Run parses and InstantWeb stamps with the id. The
    // last is already the Base64 text that a host would hand over, and it carries no id.
    return {{kKeyServer, plain.SerializeAsString()},
            {kKeyServer, zipped.SerializeAsString()},
            {kKeyServer, refusal.SerializeAsString()},
            {kLookup, records.SerializeAsString()},
            {kStrayText, base64::encode_standard(zipped.SerializeAsString())}};
  }

  bool Run(const Input& input) override {
    // The modulo maps any variant byte to a case: with three variants, 5 gives 2, which is
    // kStrayText.
    if (input.variant % kVariants == kStrayText) {
      // The data goes through untouched and the id is ignored, so neither caller may take it for
      // its answer.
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
        // Catching the refusal lets the body end normally, so it counts as accepted, provided its
        // description is clear. Other exceptions go on to Accepts.
        ExpectClearError(refusal.ToErrorDesc());
      }
    });
  }

  bool lookUp(ICurly& web) {
    // The request and the wait share one context, so the Cancel in exchange also ends the wait.
    const ContextPtr ctx = newCall();
    return Accepts([&] {
      web.Do(CurlyDNSTXTLookupRequest::Make(ctx, "acme.example"))->WaitForResolveAndGet(ctx);
    });
  }
};

// The data is one record, or the answer of a DNS-over-HTTPS resolver: as it stands, compressed, or
// as the body of a refusal, whose status the data's first byte picks.
class TxtRecords : public WebTarget {
 public:
  std::vector<Input> Seeds() override {
    // A CNAME (type 5) stands before the TXT record (type 16), so the resolver has an entry to
    // pass over. The TXT data has quotes of its own inside the JSON string.
    const std::string answer =
        StrCat(R"({"Status": 0, "TC": false, "Answer": [{"type": 5, "data": "other"},)",
               R"({"name": "acme.example", "type": 16, "data": "\")", kRecord, R"(\""}]})");
    // In the refusal, the first byte 3 picks status 403, and the domain appears twice, so hiding
    // just one occurrence is not enough. The literal is split after \x03 because a hex escape
    // would also swallow the "ac" of "acme".
    return {{kRecordText, kRecord},
            {kAnswer, answer},
            {kCompressedAnswer, answer},
            {kRefusal,
             "\x03"
             "acme.example is not served here: acme.example"}};
  }

  bool Run(const Input& input) override {
    const auto variant = static_cast<Variant>(input.variant % kVariants);
    if (variant == kRefusal) return refused(input.data);
    // For kRecordText the input itself is the only record; the other variants replace it with what
    // the resolver returns.
    std::vector<std::string> records = {input.data};
    if (variant != kRecordText && !Accepts([&] {
          records = resolve(answer(200, input.data, variant == kCompressedAnswer));
        })) {
      return false;
    }

    std::set<idp_dns::Delegation> found;
    if (!Accepts([&] { found = idp_dns::ParseDelegations(records); })) {
      // Bad records alone must not make the whole parse fail. A single record, however malformed,
      // that got here would break this expectation.
      Expect(records.size() > 16, "only a domain with many records has too many delegations");
      return false;
    }
    for (const std::string& record : records) {
      // The result is ignored on purpose: a record that does not parse alone throws before the
      // checks and is skipped, while one that does must also be in the joint result.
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
  enum Variant : uint8_t { kRecordText, kAnswer, kCompressedAnswer, kRefusal, kVariants };

  static Envelope answer(uint64_t status, const std::string& body, bool compressed) {
    if (!compressed) return HttpEnvelope(status, body);
    Envelope envelope = HttpEnvelope(status, gzipDeflate(body));
    (*envelope.mutable_http_response()->mutable_headers())["content-encoding"] = "gzip";
    return envelope;
  }

  // Whatever the resolver says in its refusal reaches the caller as a short excerpt, without the
  // domain that was asked for.
  bool refused(const std::string& data) {
    if (data.empty()) return false;
    // Gives 400 to 599. The cast matters where char is signed: byte 0xFF would otherwise count as
    // -1 and give 399, but as 255 it gives 455.
    const uint64_t status = 400 + static_cast<uint8_t>(data[0]) % 200;
    const std::string body = data.substr(1);
    // No Accepts surrounds this call, so an exception of a type not caught below leaves Run.
    try {
      // The body is always compressed here, so the excerpt has to come from the inflated text.
      resolve(answer(status, body, true));
    } catch (const HTTPResponseException& refusal) {
      const std::string& message = refusal.get_error_msg();
      Expect(message.size() <= kExcerptBytes + 32, "a refusal is carried as an excerpt");
      Expect(message.find("acme.example") == std::string::npos, "a refusal hides the domain");
      Expect(message.empty() == body.empty(), "a refusal says what the resolver said");
      return true;
    } catch (const InternalError&) {  // NOLINT(bugprone-empty-catch): see below
      // A body that does not inflate, or a status that reads as no refusal, fails otherwise.
    }
    return false;
  }

  std::vector<std::string> resolve(const Envelope& envelope) {
    // A new InstantWeb for each call starts with asked_ false, so an earlier input cannot get this
    // one's request cancelled.
    InstantWeb web(envelope);
    dns::ResolverOverHTTPSJSON resolver(&client_.gctx, web,
                                        URL::Parse("https://dns.example").value());
    resolver.SetRetryCount(1);
    // The same domain that the seed answer names and that refused searches the message for.
    return resolver.ResolveTXT(newCall(), FQDN("acme.example"));
  }
};

// The key server's own keys, as it answers for them: the keys, their certificate chains with the
// server's name, and the OCSP staples.
class ServerKeyAnswers : public FuzzTarget {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    // Records the server's genuine answer as the seed while an ordinary update fetches it. The
    // callback refers to the local vector, so Behave has to come before the return.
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
    // Comes before the early return, so that a rejected input also leaves the server behaving
    // normally for the next one.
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

  // The server and the client both hold this clock's address, so it is declared first and they
  // agree on the time.
  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  Machine machine_;
  const std::string token_ =
      server_.AddUser({.uid = UserID("alice"), .email = "alice@example.com"});
  Client client_{server_, machine_, {.uid = UserID("alice"), .token = token_, .clock = &clock_}};
  IServerKeys& keys_ = *client_.gctx.GetServerKeys();
};

// Registration happens during static initialisation. The && runs from left to right and stops at
// the first RegisterTarget that returns false.
const bool kRegistered = RegisterTarget<WebEnvelopes>("web_envelopes") &&
                         RegisterTarget<TxtRecords>("txt_records") &&
                         RegisterTarget<ServerKeyAnswers>("server_keys");

}  // namespace
}  // namespace orvane::test
