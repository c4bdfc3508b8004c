/*
 * Turns raw HTTP requests into checked calls and passes them to the registered endpoints, with
 * ways to make the server misbehave. A request is parsed and, if it carries a device token,
 * verified against that; then it is recorded, and met with a canned answer or carried out by its
 * handler. Refusals travel as ApiError exceptions up to one place, where they become JSON answers.
 * The queues, hooks, editors and recorded calls are shared state under the server's lock.
 */
#include "testing/keyserver/api_server.h"

#include <algorithm>
#include <string_view>

#include "core/base64.h"
#include "core/compression.h"
#include "core/exceptions.h"
#include "core/json.h"
#include "core/proto_values.h"
#include "crypto/labels.h"
#include "crypto/sha256.h"
#include "crypto/signing.h"
#include "crypto/woof_hasher.h"
#include "proto/orvaned/v1/auth.pb.h"

namespace orvane::test {
namespace {

constexpr std::string_view kRoot = "/keyserver/";
constexpr char kAuthHeader[] = "x-orvane-auth";

// Removes `prefix` from `text`, which must begin with it.
void Expect(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) throw ApiError::BadRequest("expected " + std::string(prefix));
  text.remove_prefix(prefix.size());
}

// Removes from `text`, and returns, what comes before `separator` or the end.
std::string TakeUntil(std::string_view& text, char separator) {
  // Without a separator, find gives npos and the whole text is taken. The separator itself stays
  // in the text, which is why ParseTarget goes on to expect it.
  const std::string taken(text.substr(0, text.find(separator)));
  text.remove_prefix(taken.size());
  return taken;
}

// For example, "/keyserver/2.0/sigchainBatch?client_trace=abc&retry=1" gives version "2.0", path
// "sigchainBatch" and is_retry true. The path runs up to the question mark, so it may contain
// slashes. The view is a copy, and the caller's target stays whole for the signature check.
void ParseTarget(std::string_view target, ApiCall& call) {
  Expect(target, kRoot);
  call.version = TakeUntil(target, '/');
  Expect(target, "/");
  call.path = TakeUntil(target, '?');
  Expect(target, "?client_trace=");
  TakeUntil(target, '&');
  // What is left now is either empty or starts with the ampersand, so only the exact retry suffix
  // or nothing at all is accepted.
  call.is_retry = target == "&retry=1";
  if (!call.is_retry && !target.empty()) throw ApiError::BadRequest("unexpected query");
}

void CheckHeaders(const HttpRequest& request) {
  for (const char* name : {"x-orvane-version", "x-orvane-githash", "x-orvane-feature-flags"}) {
    if (HeaderOf(request, name).empty()) throw ApiError::BadRequest(std::string("no ") + name);
  }
  for (const char* name : {"content-encoding", "accept-encoding"}) {
    if (HeaderOf(request, name) != "gzip") throw ApiError::BadRequest(std::string("bad ") + name);
  }
}

std::string ParseArg(const std::string& payload) {
  // The inflated text needs a name of its own, because the view below points into it.
  const std::string form = ToString(gzipInflate(payload));
  std::string_view text = form;
  Expect(text, "arg=");
  return base64::decode_url_strict(text, /*allow_padding=*/false);
}

ApiCall ParseCall(const HttpRequest& request, const std::string& target, const IClock& clock) {
  ApiCall call;
  call.http = request;
  ParseTarget(target, call);
  CheckHeaders(request);
  // The argument has to be decoded before the token is looked at, since the token's signature
  // covers its hash.
  call.arg = ParseArg(request.payload());

  // A request without a token is still well-formed. It leaves the signer empty, and each handler
  // decides whether it needs one.
  if (const std::string token = HeaderOf(request, kAuthHeader); !token.empty()) {
    if (call.version == "1.0") throw ApiError::BadRequest("version 1.0 takes no device token");
    const auto& headers = request.request_headers();
    // The full target is passed, query included, so a token made for one trace value or retry flag
    // does not verify for another.
    call.signer = VerifyDeviceToken(token, request.method(), target,
                                    {headers.begin(), headers.end()}, call.arg, clock);
  }
  return call;
}

}  // namespace

ApiError ApiError::BadRequest(std::string message) {
  return {400, OrvanedErrorCode::kNone, std::move(message)};
}

ApiError ApiError::Denied(std::string message) {
  return {403, OrvanedErrorCode::kPermissionDenied, std::move(message)};
}

// This body goes out uncompressed and without a Content-Encoding header, unlike the answers that
// carryOut makes.
HttpAnswer ApiError::ToAnswer() const {
  Json::Value body;
  body["code"] = static_cast<int>(code);
  body["message"] = message;
  return {.status = status, .body = json::to_string(body)};
}

void RequireSignature(const v1::EdDSAPublicKey& key, std::string_view label, const Hash32& hash,
                      const v1::EdDSASignature& sig) {
  try {
    // Reading the key happens inside the try as well, so a CryptoException from there ends in the
    // same refusal as a wrong signature.
    wexabox::signing::verify_hash(wexabox::signing::PublicKey::from_string(key.key()), label, hash,
                                  sig.sig());
  } catch (const wexabox::CryptoException&) {
    throw ApiError::Denied("bad signature for " + std::string(label));
  }
}

Signer VerifyDeviceToken(const std::string& token, const std::string& method,
                         const std::string& target,
                         const std::map<std::string, std::string>& headers,
                         const std::optional<std::string>& arg, const IClock& clock) {
  const auto bundle = ParseProtoOrThrow<v1::DeviceKeyAuthBundle>(
      base64::decode_url_strict(token, /*allow_padding=*/false));

  // The signed message is rebuilt from the request that arrived, so any difference in method,
  // target, headers or argument changes the hash and fails the check. Time and user come from the
  // bundle, which puts them under the signature too.
  v1::DeviceKeyAuthWOOF described;
  described.set_method(method);
  described.set_url(target);
  for (const auto& [name, value] : headers) {
    // The token cannot sign itself, so its own header is left out. The map yields the headers
    // sorted by name, and the signer must have added them in that order.
    if (!name.starts_with("x-orvane") || name == kAuthHeader) continue;
    v1::HTTPHeader& header = *described.add_headers();
    header.set_name(name);
    header.set_value(value);
  }
  // No argument leaves the hash unset, which differs from an empty argument: that one is hashed
  // like any other.
  if (arg) described.mutable_arg_hash()->set_hash(ToString(wexabox::sha256::sha256(*arg)));
  *described.mutable_time() = bundle.time();
  *described.mutable_user_id() = bundle.user_id();

  RequireSignature(bundle.device_key(), labels::kSigDeviceKeyAuthBundle, woofSha256(described),
                   bundle.sig());
  // The age is negative for a token from the future. Exactly five minutes either way still passes;
  // six minutes old or six minutes ahead is refused.
  const auto age = clock.UTCnow() - FromProto(bundle.time());
  if (age > kDeviceTokenSlack || age < -kDeviceTokenSlack) {
    throw ApiError::Denied("the device token is not of this time");
  }
  return {UserID(bundle.user_id().uid()), bundle.device_key().key()};
}

ApiServer::ApiServer(std::string address, const IClock* clock)
    : address_(std::move(address)), clock_(clock) {
  AddSite(ApiPrefix(), [this](const HttpRequest& r) { return answer(r); });
}

std::string ApiServer::ApiPrefix() const { return address_ + std::string(kRoot); }

void ApiServer::AnswerNext(const std::string& path, HttpAnswer answer, size_t times) {
  const auto held = lock();
  // A count of zero must not be queued. takeCannedAnswer decrements before it compares, so zero
  // would wrap round to the largest size_t and the answer would stay at the front.
  if (times > 0) misbehaviour_[path].canned.push_back({std::move(answer), times, false});
}

void ApiServer::ReplaceNextAnswer(const std::string& path, HttpAnswer answer) {
  const auto held = lock();
  misbehaviour_[path].canned.push_back({std::move(answer), 1, true});
}

void ApiServer::BeforeCall(const std::string& path, std::function<void(const ApiCall&)> hook) {
  const auto held = lock();
  misbehaviour_[path].before = std::move(hook);
}

void ApiServer::Behave(const std::string& path) {
  const auto held = lock();
  // Erasing the entry drops its queued answers, its hook and its editor together.
  std::erase_if(misbehaviour_, [&](const auto& m) { return path.empty() || m.first == path; });
}

std::vector<ApiCall> ApiServer::Calls(const std::string& path) const {
  const auto held = lock();
  std::vector<ApiCall> matching;
  for (const ApiCall& call : calls_) {
    if (path.empty() || call.path == path) matching.push_back(call);
  }
  return matching;
}

size_t ApiServer::CallCount(const std::string& path) const {
  const auto held = lock();
  return path.empty() ? calls_.size() : std::ranges::count(calls_, path, &ApiCall::path);
}

bool ApiServer::WaitForCalls(const std::string& path, size_t count) const {
  // The lock is taken afresh by CallCount for each look and released in between, so that calls can
  // be recorded while this waits.
  return waitUntil([&] { return CallCount(path) >= count; });
}

HttpAnswer ApiServer::answer(const HttpRequest& request) {
  try {
    const ApiCall call = ParseCall(request, request.url().substr(address_.size()), *clock_);
    // Recording comes before the canned answers, hooks and handler, so a call that one of them
    // refuses is still counted.
    calls_.push_back(call);
    const auto canned = takeCannedAnswer(call.path);
    if (!canned) return carryOut(call);
    // If carrying out throws, the exception skips the next line, and the client gets that error
    // instead of the canned answer.
    if (canned->carry_out) carryOut(call);
    return canned->answer;
  } catch (const ApiError& error) {
    return error.ToAnswer();
  } catch (const InternalError& malformed) {
    return ApiError::BadRequest(malformed.what()).ToAnswer();
  }
}

std::optional<ApiServer::CannedAnswer> ApiServer::takeCannedAnswer(const std::string& path) {
  // Answers queued for the path itself go first; those for the empty path serve only when it has
  // none. One call uses up at most one answer.
  for (const std::string& key : {path, std::string()}) {
    auto& queue = misbehaviour_[key].canned;
    if (queue.empty()) continue;
    // The copy must be made before pop_front destroys the original. An answer queued for 3 calls
    // counts down 2, 1, 0 and leaves the queue on the third.
    CannedAnswer next = queue.front();
    if (--queue.front().times == 0) queue.pop_front();
    return next;
  }
  return std::nullopt;
}

HttpAnswer ApiServer::carryOut(const ApiCall& call) {
  // The whole triple must match, so one path can have separate GET and POST endpoints. A call to
  // an unknown endpoint is refused before its hooks run.
  const auto endpoint = endpoints_.find({call.http.method(), call.version, call.path});
  if (endpoint == endpoints_.end()) {
    throw ApiError{404, OrvanedErrorCode::kNone, "no such endpoint"};
  }
  // Hooks run as copies, because one may end its own misbehaviour.
  for (const std::string& key : {call.path, std::string()}) {
    // The path's own hook runs before the general one. A hook that throws keeps the handler from
    // running, so the records stay untouched.
    if (const auto before = misbehaviour_[key].before) before(call);
  }
  std::string body = endpoint->second(call);
  // The editor works on the serialised message, so it has to run before the body is compressed.
  if (const auto edit = misbehaviour_[call.path].edit) body = edit(body);
  return {.body = ToString(gzipDeflate(body)), .headers = {{"Content-Encoding", "gzip"}}};
}

}  // namespace orvane::test
