// Proof that a request comes from a device whose key the key server knows.

#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "net/http_headers.h"

namespace google::protobuf {
class MessageLite;
}

namespace orvane {

class GlobalContext;
class URL;

// The header in which the key server expects the token.
inline constexpr char kDeviceAuthHeader[] = "x-orvane-auth";

// Signs, with the device key of `ctx`, the method, the URL, the library's own "x-orvane" headers,
// the hash of `request` (which may be null), the time and the user. The receiver rebuilds all of
// that from what it receives. Nothing if `ctx` carries no device key.
std::optional<std::string> make_device_auth_token(const GlobalContext* gctx, const ContextPtr& ctx,
                                                  const std::string& method, const std::string& url,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* request);

// The headers that ask a proxy for a tunnel to the host of `target`, for
// CurlyHTTPRequest::SetPrivacyMode. Nothing if `ctx` carries no device key.
std::optional<HTTPHeaders> make_tunnel_headers(const GlobalContext* gctx, const ContextPtr& ctx,
                                               const URL& target);

}  // namespace orvane
