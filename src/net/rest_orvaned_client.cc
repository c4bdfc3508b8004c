// The client's address and token, and the way of one request: headers, body, retries and errors.
// The operations are in rest_orvaned_client_endpoints.cc.

#include "net/rest_orvaned_client.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/base64.h"
#include "core/chain_types.h"
#include "core/compression.h"
#include "core/json.h"
#include "core/proto_util.h"
#include "core/url.h"
#include "core/version.h"
#include "host/build_info.h"
#include "net/device_auth_token.h"
#include "platform/orvane_ctx.h"

namespace orvane {
namespace {

constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kFirstRetryDelay{100};  // Doubles with each attempt.
constexpr uint64_t kFirstErrorStatus = 400;
constexpr size_t kGitHashDigits = 7;

// The one version of the protocol that knows no device signature.
constexpr std::string_view kUnsignedVersion = "1.0";

// What the key server answers when the same request may succeed later.
constexpr std::array kTransientAPICodes = {17, 29, 34, 46, 49, 52, 56, 60, 63, 68};
constexpr std::array kTransientStatuses = {408, 429, 500, 502, 503, 504};

struct Refusal {
  int status;
  int api_code = static_cast<int>(OrvanedErrorCode::kUnparsed);
  std::string message;

  bool IsTransient() const {
    return std::ranges::count(kTransientAPICodes, api_code) > 0 ||
           std::ranges::count(kTransientStatuses, status) > 0;
  }
  ErrorDesc ToErrorDesc() const {
    return APICodeToErrorDesc(static_cast<OrvanedErrorCode>(api_code), status, message);
  }
};

// The message is an excerpt: the server, or a gateway on the way, chooses the size of its refusal,
// which may come compressed, and the message is logged on every attempt and reaches the caller.
Refusal parseCodeAndMessage(const CurlyResponse& response) {
  Refusal refusal{.status = response.StatusForError(), .message = response.BodyExcerpt()};
  try {
    const Json::Value body = json::parseStringAsObject(response.Body());
    if (body["code"].isInt()) refusal.api_code = body["code"].asInt();
    if (body["message"].isString()) refusal.message = Excerpt(body["message"].asString());
  } catch (const JSONParseException&) {  // NOLINT(bugprone-empty-catch): see below
    // Gateways answer in plain text or HTML: the body is the message then.
  }
  return refusal;
}

// An address without a scheme is no URL.
std::string HostOf(const std::string& address) {
  if (const auto url = URL::Parse(address); url.ok()) {
    if (const auto host = url.value().TryGetHost(); host.ok()) return host.value();
  }
  return address.substr(0, address.find(':'));
}

std::string normalizeEndpoint(const ContextPtr& ctx, const RESTOrvanedClient::Endpoint& endpoint,
                              bool retry) {
  return StrCat("/keyserver/", endpoint.version, "/", endpoint.path,
                "?client_trace=", ctx->LogTrace(), retry ? "&retry=1" : "");
}

// The argument travels in the body, of a GET too: it is too large for a URL, and holds secrets that
// must stay out of access logs.
std::string MakeBody(const google::protobuf::MessageLite& request) {
  std::string serialized = protoSerializeToString(request);
  std::string encoded = base64::encode_url(serialized);
  std::string form = "arg=" + encoded;
  const ScopedWipe wipe_serialized(serialized), wipe_encoded(encoded), wipe_form(form);
  return ToString(gzipDeflate(form));
}

}  // namespace

RESTOrvanedClient::RESTOrvanedClient(GlobalContext* gctx, const std::string& address,
                                     const std::string& access_token, ICurly* curly)
    : Contextified(gctx),
      LabelingLogger(GetLog(), "RESTOrvanedClient"),
      curly_(curly),
      access_token_(access_token) {
  RESTOrvanedClient::UpdateAddress(address);
}

bool RESTOrvanedClient::ParseForIsDev(const std::string& address) {
  const auto settings = GetSettings();
  if (settings->is_sdk_gov_special) {
    return std::ranges::none_of(settings->production_domains, [&](const std::string& domain) {
      return address.find(domain) != std::string::npos;
    });
  }
  const std::string host = HostOf(address);
  return std::ranges::any_of(settings->dev_domains,
                             [&](const std::string& domain) { return host.ends_with(domain); });
}

void RESTOrvanedClient::UpdateAccessToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  access_token_ = SecretBytes(token);
}

void RESTOrvanedClient::UpdateAddress(const std::string& address) {
  const bool is_government = wContext::OrvaneCtx::Get().IsGovAddress(address);
  const bool is_dev = ParseForIsDev(address);
  std::lock_guard lock(mutex_);
  address_ = address;
  cloud_id_ = is_government ? kGovernmentCloudId : kCommercialCloudId;
  is_dev_ = is_dev;
}

std::string RESTOrvanedClient::GetAccessToken() const {
  std::lock_guard lock(mutex_);
  return ToString(access_token_);
}

uint32_t RESTOrvanedClient::GetCloudID() const {
  std::lock_guard lock(mutex_);
  return cloud_id_;
}

std::string RESTOrvanedClient::GetAddress() const {
  std::lock_guard lock(mutex_);
  return address_;
}

bool RESTOrvanedClient::IsDev() const {
  std::lock_guard lock(mutex_);
  return is_dev_;
}

CurlyHTTPRequest RESTOrvanedClient::makeCurlyRequest(const ContextPtr& ctx,
                                                     const std::string& address,
                                                     const Endpoint& endpoint,
                                                     const Message& request, bool retry) const {
  const std::string target = normalizeEndpoint(ctx, endpoint, retry);

  HTTPHeaders headers;
  headers.Set("x-orvane-version", g_semversion.printf());
  headers.Set("x-orvane-githash", g_GIT_SHA1.substr(0, kGitHashDigits));
  headers.Set("x-orvane-feature-flags",
              GCtx()->GetInitAuthOptions().enable_pqc ? "pqc-writer" : "pqc-reader");
  if (endpoint.version != kUnsignedVersion) {
    // Without a device key the request goes unsigned, and the server decides.
    const auto token =
        make_device_auth_token(GCtx(), ctx, to_string(endpoint.method), target, headers, &request);
    if (token) headers.Set(kDeviceAuthHeader, *token);
  }
  headers.Set("Accept-Encoding", "gzip");
  headers.Set("Content-Encoding", "gzip");

  return CurlyHTTPRequest::MakeRequest(ctx, endpoint.method, address + target, headers,
                                       MakeBody(request));
}

std::string RESTOrvanedClient::doCurl(const ContextPtr& caller_ctx, const Endpoint& endpoint,
                                      const Message& message) const {
  // With a time limit the request has a canceler of its own, so that running out of time
  // abandons it at the host as the caller's cancellation would.
  ContextPtr ctx = caller_ctx;
  std::optional<CancelCallback> follow_caller;
  std::optional<UtcTime> deadline;
  if (endpoint.time_limit) {
    ctx = caller_ctx->Clone();
    ctx->SetCanceler(std::make_shared<Canceler>());
    follow_caller.emplace(caller_ctx->GetCanceler(),
                          [canceler = ctx->GetCanceler()] { canceler->Cancel(); });
    deadline = GetClock()->UTCnow() + *endpoint.time_limit;
  }
  const std::string address = GetAddress();
  CurlyHTTPRequest request = makeCurlyRequest(ctx, address, endpoint, message, /*retry=*/false);

  for (int attempt = 1;; ++attempt) {
    auto outcome = sendOnce(ctx, request, deadline);
    if (auto* body = std::get_if<std::string>(&outcome)) return std::move(*body);

    const auto& failure = std::get<TransientFailure>(outcome);
    if (attempt == kAttempts || (deadline && GetClock()->UTCnow() >= *deadline)) {
      OV_LOG_ERROR(ctx, "failed despite ", kAttempts, " retries: for ", request.ReqID(),
                   " err:", failure.description);
      std::rethrow_exception(failure.error);
    }
    SleepOrThrowOnCanceled(ctx, kFirstRetryDelay * (1 << (attempt - 1)));
    if (attempt == 1) {
      // The signature covers the URL, which now gains the retry mark.
      request = makeCurlyRequest(ctx, address, endpoint, message, /*retry=*/true);
    } else {
      request.ResetRequestID();
    }
  }
}

std::variant<std::string, RESTOrvanedClient::TransientFailure> RESTOrvanedClient::sendOnce(
    const ContextPtr& ctx, const CurlyHTTPRequest& request, std::optional<UtcTime> deadline) const {
  try {
    const auto pending = curly_->Do(request);
    std::optional<std::chrono::nanoseconds> time_left;
    if (deadline) time_left = std::max(*deadline - GetClock()->UTCnow(), UtcTime::duration::zero());
    const CurlyResponse& response = [&]() -> const CurlyResponse& {
      try {
        return pending->WaitForResolveAndGet(ctx, time_left);
      } catch (const AsyncValueTimeoutError&) {
        if (!time_left) throw;
        ctx->Cancel();  // Tells the host to abandon the request.
        OV_THROW_AS("doCurl", kTransient, kNone, "no answer to ", request.ReqID(), " in time");
      }
    }();
    if (response.StatusCode() < kFirstErrorStatus) return response.MoveBody();

    const Refusal refusal = parseCodeAndMessage(response);
    const ErrorDesc error = refusal.ToErrorDesc();
    OV_LOG_AS(*this, "doCurl", ctx, kError, request.ReqID(), " status_code=", refusal.status,
              "; code=", refusal.api_code, "; msg: ", refusal.message, "; err: ", error.printf());
    if (!refusal.IsTransient()) RethrowErrorDesc(error);
    return TransientFailure{
        ErrorDescToException(error),
        StrCat("http bad response code: ", refusal.status, " | ", response.BodyExcerpt())};
  } catch (const CurlError& error) {
    if (ctx->IsCanceled()) throw;
    return TransientFailure{std::current_exception(), error.get_error_msg()};
  }
}

}  // namespace orvane
