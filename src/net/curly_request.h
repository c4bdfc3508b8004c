// The requests that the host performs for the library. Each carries the context of its caller and
// an id, by which the answer finds its way back.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/context.h"
#include "net/http_headers.h"
#include "proto/orvane_web_service/web_service.pb.h"

namespace orvane {

enum class HTTPMethod : int32_t { GET = 0, POST = 1 };

std::string to_string(HTTPMethod method);

// What both kinds of request share: the context and the envelope that goes to the host.
class CurlyRequest {
 public:
  explicit CurlyRequest(const ContextPtr& ctx) : ctx_(ctx) {}

  const ContextPtr& GetCtx() const { return ctx_; }
  // The argument of IWebService::WebServiceRequest.
  std::string SerializeToWebServiceRequest() const;

 protected:
  ContextPtr ctx_;
  orvane_web_service::Request envelope_;
};

class CurlyHTTPRequest : public CurlyRequest {
 public:
  using CurlyRequest::CurlyRequest;

  static CurlyHTTPRequest MakeRequest(const ContextPtr& ctx, HTTPMethod method, std::string url,
                                      const HTTPHeaders& headers, std::string payload);
  // The reverse of SerializeToWebServiceRequest, with a fresh context.
  static CurlyHTTPRequest ParseFromWebServiceRequest(const std::string& text);

  // Has the host send the request through a CONNECT tunnel at `proxy_tunnel`. Only the proxy sees
  // `connect_headers`.
  void SetPrivacyMode(const std::string& proxy_tunnel, const HTTPHeaders& connect_headers);
  void ResetRequestID();

  const std::string& ReqID() const { return http().req_id(); }
  HTTPMethod Method() const;
  const std::string& URL() const { return http().url(); }
  HTTPHeaders RequestHeaders() const { return HTTPHeaders::From(http().request_headers()); }
  const std::string& Payload() const { return http().payload(); }
  bool PrivacyMode() const { return http().privacy_mode(); }
  const std::string& AdditionalProxyTunnel() const { return http().additional_proxy_tunnel(); }
  HTTPHeaders AdditionalProxyTunnelHeaders() const {
    return HTTPHeaders::From(http().additional_proxy_tunnel_headers());
  }
  std::string Desc() const;

 private:
  const orvane_web_service::HTTPRequest& http() const { return envelope_.http_request(); }
};

class CurlyDNSTXTLookupRequest : public CurlyRequest {
 public:
  using CurlyRequest::CurlyRequest;

  static CurlyDNSTXTLookupRequest Make(const ContextPtr& ctx, const std::string& domain);
  // The reverse of SerializeToWebServiceRequest, with a fresh context.
  static CurlyDNSTXTLookupRequest ParseFromWebServiceRequest(const std::string& text);

  const std::string& ReqID() const { return envelope_.dns_txt_lookup_request().req_id(); }
  const std::string& Domain() const { return envelope_.dns_txt_lookup_request().domain(); }
  std::string Desc() const;
};

}  // namespace orvane
