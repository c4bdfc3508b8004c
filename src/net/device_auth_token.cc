#include "net/device_auth_token.h"

#include "core/base64.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "core/url.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/woof_hasher.h"
#include "host/global_context.h"
#include "keys/device_key.h"
#include "proto/orvaned/v1/auth.pb.h"

namespace orvane {
namespace {

namespace v1 = ::orvaned::v1;

// Other headers are left out because proxies and the host may change them. The order is part of
// what is signed, and is that of HTTPHeaders: ascending by lower-case name.
void AddSignedHeaders(const HTTPHeaders& headers, v1::DeviceKeyAuthWOOF& described) {
  for (const auto& [name, value] : headers.GetAll()) {
    if (!name.starts_with("x-orvane") || name == kDeviceAuthHeader) continue;
    v1::HTTPHeader& header = *described.add_headers();
    header.set_name(name);
    header.set_value(value);
  }
}

}  // namespace

std::optional<std::string> make_device_auth_token(const GlobalContext* gctx, const ContextPtr& ctx,
                                                  const std::string& method, const std::string& url,
                                                  const HTTPHeaders& headers,
                                                  const google::protobuf::MessageLite* request) {
  const DeviceKeyPtr key = ctx->GetDeviceKeyAllowNone();
  if (!key) return std::nullopt;

  v1::DeviceKeyAuthWOOF described;
  described.set_method(method);
  described.set_url(url);
  AddSignedHeaders(headers, described);
  if (request) {
    std::string arg = protoSerializeToString(*request);
    const ScopedWipe wipe(arg);
    *described.mutable_arg_hash() = ToProto(wexabox::sha256::sha256(arg));
  }
  *described.mutable_time() = ToProto(gctx->GetClock()->UTCnow());
  *described.mutable_user_id() = ToProto(gctx->GetUID());

  v1::DeviceKeyAuthBundle bundle;
  bundle.mutable_device_key()->set_key(key->PublicSigningKey().to_string());
  *bundle.mutable_time() = described.time();
  *bundle.mutable_user_id() = described.user_id();
  bundle.mutable_sig()->set_sig(
      key->Sign(labels::kSigDeviceKeyAuthBundle, woofSha256(described)).to_string());
  return base64::encode_url(protoSerializeToString(bundle));
}

std::optional<HTTPHeaders> make_tunnel_headers(const GlobalContext* gctx, const ContextPtr& ctx,
                                               const URL& target) {
  const std::string authority = target.GetHost() + ":" + target.GetPortOrDefault();
  const auto token = make_device_auth_token(gctx, ctx, "CONNECT", authority, {}, nullptr);
  if (!token) return std::nullopt;

  HTTPHeaders headers;
  headers.Set("Proxy-Authorization", "Bearer " + *token);
  headers.Set("Orvane-Client-Trace-ID", ctx->LogTrace());
  return headers;
}

}  // namespace orvane
