#include "net/dns_resolver.h"

#include <chrono>
#include <optional>

#include "core/json.h"
#include "net/device_auth_token.h"

namespace orvane::dns {
namespace {

constexpr std::chrono::milliseconds kFirstRetryDelay{100};  // Doubles with each attempt.
constexpr uint64_t kStatusOk = 200;
constexpr unsigned kRecordTypeTXT = 16;

std::optional<std::string> TextOfRecord(const Json::Value& record) {
  const Json::Value& type = record["type"];
  const Json::Value& data = record["data"];
  if (!type.isUInt() || type.asUInt() != kRecordTypeTXT || !data.isString()) return std::nullopt;

  const std::string text = data.asString();
  if (text.empty()) return std::nullopt;
  // Some resolvers quote the text and some do not. What lies between the quotes is left as it is.
  const bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
  return quoted ? text.substr(1, text.size() - 2) : text;
}

}  // namespace

std::string MaskDomain(std::string text, const std::string& domain) {
  constexpr std::string_view kMask = "*****";
  if (domain.empty()) return text;  // It would be found everywhere, for ever.
  // One pass, copying: a replace in place moves the rest of the text for each occurrence, and the
  // text may be a server's refusal that repeats the domain from end to end.
  std::string masked;
  size_t from = 0;
  for (size_t at = 0; (at = text.find(domain, from)) != std::string::npos;
       from = at + domain.size()) {
    if (masked.empty()) masked.reserve(text.size());
    masked.append(text, from, at - from).append(kMask);
  }
  if (from == 0) return text;
  masked.append(text, from, std::string::npos);
  return masked;
}

ResolverOverHTTPSJSON::ResolverOverHTTPSJSON(GlobalContext* gctx, ICurly& curly,
                                             const URL& resolver)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "ResolverOverHTTPSJSON"),
      curly_(curly),
      resolver_(resolver) {}

std::vector<std::string> ResolverOverHTTPSJSON::ResolveTXT(const ContextPtr& ctx,
                                                           const FQDN& domain) {
  const Json::Value answer = json::parseStringAsObject(makeRequest(ctx, domain));

  const auto status_fault = json::findMemberFault(answer, "Status", &Json::Value::isUInt);
  for (const auto& fault :
       {json::findMemberFault(answer, "TC", &Json::Value::isBool), status_fault}) {
    if (fault) OV_LOG_ERROR(ctx, "continuing, with malformed response: ", fault->what());
  }
  if (!status_fault && answer["Status"].asUInt() != 0) {
    OV_THROW(kGeneric, kNone,
             "looking up TXT failed, DNS response code: ", answer["Status"].asUInt());
  }

  if (!answer.isMember("Answer")) OV_THROW(kGeneric, kNone, "No \"Answer\" field in DNS response");
  const Json::Value& records = answer["Answer"];
  if (!records.isArray()) {
    OV_THROW(kGeneric, kNone, "\"Answer\" field is not an array, instead is: ",
             json::valueTypeToString(records.type()));
  }

  // The resolver chooses how many records it sends, so the ones skipped are counted and cost the
  // log one line for the whole answer, with the first one's type as an example.
  std::vector<std::string> texts;
  size_t skipped = 0;
  std::optional<Json::ValueType> first_skipped_type;
  for (const Json::Value& record : records) {
    if (!record.isObject()) {
      if (!first_skipped_type) first_skipped_type = record.type();
      ++skipped;
    } else if (auto text = TextOfRecord(record)) {
      texts.push_back(std::move(*text));
    }
  }
  if (first_skipped_type) {
    OV_LOG_ERROR(ctx, "Continuing with malformed response, skipped ", skipped,
                 " answer elements that are not objects, the first is: ",
                 json::valueTypeToString(*first_skipped_type));
  }
  return texts;
}

CurlyHTTPRequest ResolverOverHTTPSJSON::buildRequest(const ContextPtr& ctx,
                                                     const FQDN& domain) const {
  // A valid domain name has no character that would need escaping.
  URL url = resolver_;
  url.SetQuery("name=" + domain.ToString() + "&type=TXT").throwIfError();
  HTTPHeaders headers;
  headers.Set("Accept", "application/dns-json");
  auto request = CurlyHTTPRequest::MakeRequest(ctx, HTTPMethod::GET, url.ToString(), headers, "");

  if (!proxy_.empty()) {
    const auto tunnel_headers = make_tunnel_headers(GCtx(), ctx, resolver_);
    if (!tunnel_headers) {
      OV_THROW_AS("makeRequest", kGeneric, kNone, "cannot create device auth token");
    }
    request.SetPrivacyMode(proxy_, *tunnel_headers);
  }
  return request;
}

std::string ResolverOverHTTPSJSON::makeRequest(const ContextPtr& ctx, const FQDN& domain) {
  // The URL names the user's organisation, so it stays out of the log.
  const auto log_giving_up = [&](const std::string& reason) {
    OV_LOG_AS(*this, "makeRequest", ctx, kError, "failed despite ", retry_count_,
              " retries, to url: ***** with ", reason);
  };

  auto delay = kFirstRetryDelay;
  for (int attempt = 1; attempt <= retry_count_; ++attempt, delay *= 2) {
    const bool is_last = attempt == retry_count_;
    try {
      // Each attempt has an id of its own, so that a late answer to the one before cannot pass
      // for this one's.
      const auto pending = curly_.Do(buildRequest(ctx, domain));
      const CurlyResponse& response = pending->WaitForResolveAndGet(ctx);
      if (response.StatusCode() == kStatusOk) return response.MoveBody();

      OV_LOG_ERROR(ctx, "unexpected status code: ", response.StatusCode());
      if (is_last) {
        log_giving_up(StrCat("HTTP status code: ", response.StatusCode()));
        throw HTTPResponseException(ErrorCode::kGeneric, response.StatusForError(),
                                    OrvanedErrorCode::kNone,
                                    Excerpt(MaskDomain(response.Body(), domain.ToString())));
      }
    } catch (const CurlError& error) {
      ctx->ThrowOnCanceled();
      OV_LOG_ERROR(ctx, "curl error: ", MaskDomain(error.what(), domain.ToString()));
      if (is_last) {
        log_giving_up("curl connection failure");
        throw;
      }
    }
    SleepOrThrowOnCanceled(ctx, delay);
  }
  OV_THROW(kGeneric, kNone, "escaped retry loop");
}

}  // namespace orvane::dns
