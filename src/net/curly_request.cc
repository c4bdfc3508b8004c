#include "net/curly_request.h"

#include "core/base64.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "core/text.h"
#include "crypto/random.h"

namespace orvane {
namespace {

constexpr size_t kRequestIdBytes = 16;

std::string NewRequestID() {
  return "ov|" + base64::encode_url(wexabox::random::random_bytes(kRequestIdBytes));
}

ContextPtr FreshContext() { return Context::NewAnyThreadContext(SourceApplication::NONE); }

}  // namespace

std::string to_string(HTTPMethod method) {
  switch (method) {
    case HTTPMethod::GET:
      return "GET";
    case HTTPMethod::POST:
      return "POST";
  }
  return "<invalid HTTPMethod enum value>";
}

std::string CurlyRequest::SerializeToWebServiceRequest() const {
  return base64::encode_standard(protoSerializeToString(envelope_));
}

CurlyHTTPRequest CurlyHTTPRequest::MakeRequest(const ContextPtr& ctx, HTTPMethod method,
                                               std::string url, const HTTPHeaders& headers,
                                               std::string payload) {
  CurlyHTTPRequest request(ctx);
  orvane_web_service::HTTPRequest& http = *request.envelope_.mutable_http_request();
  http.set_method(to_string(method));
  http.set_req_id(NewRequestID());
  http.set_url(std::move(url));
  http.mutable_request_headers()->insert(headers.GetAll().begin(), headers.GetAll().end());
  http.set_payload(std::move(payload));
  return request;
}

CurlyHTTPRequest CurlyHTTPRequest::ParseFromWebServiceRequest(const std::string& text) {
  CurlyHTTPRequest request(FreshContext());
  ParseProtoOrThrow(base64::decode_standard_strict(text), &request.envelope_);
  return request;
}

void CurlyHTTPRequest::SetPrivacyMode(const std::string& proxy_tunnel,
                                      const HTTPHeaders& connect_headers) {
  orvane_web_service::HTTPRequest& http = *envelope_.mutable_http_request();
  http.set_privacy_mode(true);
  http.set_additional_proxy_tunnel(proxy_tunnel);
  for (const auto& [name, value] : connect_headers.GetAll()) {
    (*http.mutable_additional_proxy_tunnel_headers())[name] = value;
  }
}

void CurlyHTTPRequest::ResetRequestID() {
  envelope_.mutable_http_request()->set_req_id(NewRequestID());
}

HTTPMethod CurlyHTTPRequest::Method() const {
  return ascii::to_lower(http().method()) == "get" ? HTTPMethod::GET : HTTPMethod::POST;
}

std::string CurlyHTTPRequest::Desc() const {
  return StrCat("HTTP ", URL(), " ", Method(), " ", ReqID());
}

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::Make(const ContextPtr& ctx,
                                                        const std::string& domain) {
  CurlyDNSTXTLookupRequest request(ctx);
  auto& lookup = *request.envelope_.mutable_dns_txt_lookup_request();
  lookup.set_req_id(NewRequestID());
  lookup.set_domain(domain);
  return request;
}

CurlyDNSTXTLookupRequest CurlyDNSTXTLookupRequest::ParseFromWebServiceRequest(
    const std::string& text) {
  CurlyDNSTXTLookupRequest request(FreshContext());
  ParseProtoOrThrow(base64::decode_standard_strict(text), &request.envelope_);
  return request;
}

std::string CurlyDNSTXTLookupRequest::Desc() const {
  return StrCat("DNS ", Domain(), " TXT ", ReqID());
}

}  // namespace orvane
