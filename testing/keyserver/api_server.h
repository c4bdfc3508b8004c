// The key server's wire protocol, without any endpoint. It is written apart from the library's
// client and refuses whatever departs from the protocol.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/proto_util.h"
#include "orvane/error_codes.h"
#include "orvane/ids.h"
#include "proto/orvaned/v1/fwd.h"
#include "testing/keyserver/web.h"

namespace orvane::test {

namespace v1 = ::orvaned::v1;

// A refusal: handlers throw it, and it reaches the client as a JSON error body.
struct ApiError {
  uint64_t status;
  OrvanedErrorCode code;
  std::string message;

  static ApiError BadRequest(std::string message);
  static ApiError Denied(std::string message);

  HttpAnswer ToAnswer() const;
};

// The device that signed a request. The signature has been checked; whose key it is has not.
struct Signer {
  UserID uid;
  std::string key;  // The serialised public signing key.
};

// A well-formed request.
struct ApiCall {
  HttpRequest http;
  std::string version;
  std::string path;  // Such as "device/add".
  std::string arg;   // The serialised request message.
  bool is_retry = false;
  std::optional<Signer> signer;

  template <typename Request>
  Request Arg() const {
    return ParseProtoOrThrow<Request>(arg);
  }
};

// How far a device token's time may be from the receiver's clock, either way.
inline constexpr std::chrono::minutes kDeviceTokenSlack{5};

// Checks a device's token for a request, or, with method "CONNECT", no headers and no `arg`, for a
// proxy tunnel: its signature, and that it was made within kDeviceTokenSlack of `clock`'s time, so
// that a token seen once does not open requests for ever. Throws ApiError.
Signer VerifyDeviceToken(const std::string& token, const std::string& method,
                         const std::string& target,
                         const std::map<std::string, std::string>& headers,
                         const std::optional<std::string>& arg, const IClock& clock);

// Throws ApiError unless `sig` is the signature of `key` over `label` and `hash`.
void RequireSignature(const v1::EdDSAPublicKey& key, std::string_view label, const Hash32& hash,
                      const v1::EdDSASignature& sig);

// Endpoints are named by their path throughout. The empty path stands for all of them.
class ApiServer : public Web {
 public:
  static constexpr size_t kForever = std::numeric_limits<size_t>::max();

  // Serves below `address`: a scheme and a host.
  // `clock` is borrowed, and judges the age of device tokens.
  ApiServer(std::string address, const IClock* clock);

  const IClock& Clock() const { return *clock_; }

  const std::string& Address() const { return address_; }

  // The prefix of the site that answers the calls.
  std::string ApiPrefix() const;

  // Adds or replaces an endpoint. `handler` takes (const ApiCall&, const Request&), runs under the
  // server's lock, and returns the response message or throws ApiError.
  template <typename Request, typename Handler>
  void AddEndpoint(const std::string& method, const std::string& version, const std::string& path,
                   Handler handler) {
    const auto held = lock();
    endpoints_[{method, version, path}] = [handler](const ApiCall& call) {
      return handler(call, call.Arg<Request>()).SerializeAsString();
    };
  }

  // Answers the next `times` calls with `answer`, without carrying them out. Further ones queue up.
  void AnswerNext(const std::string& path, HttpAnswer answer, size_t times = 1);
  void FailNext(const std::string& path, const ApiError& error, size_t times = 1) {
    AnswerNext(path, error.ToAnswer(), times);
  }
  // Carries the next call out, but gives `answer` in place of its own.
  void ReplaceNextAnswer(const std::string& path, HttpAnswer answer);
  // Runs `hook` before each call is carried out; it may throw ApiError. Replaces an earlier hook.
  void BeforeCall(const std::string& path, std::function<void(const ApiCall&)> hook);
  // Lets `edit` change each response. Replaces an earlier editor.
  template <typename Response>
  void Tamper(const std::string& path, const std::function<void(Response&)>& edit) {
    const auto held = lock();
    misbehaviour_[path].edit = [edit](const std::string& body) {
      auto response = ParseProtoOrThrow<Response>(body);
      edit(response);
      return response.SerializeAsString();
    };
  }
  // Ends all of the above.
  void Behave(const std::string& path = {});

  // The well-formed calls so far, oldest first, whatever their answer was.
  std::vector<ApiCall> Calls(const std::string& path = {}) const;
  size_t CallCount(const std::string& path = {}) const;
  template <typename Request>
  std::vector<Request> Requests(const std::string& path) const {
    std::vector<Request> requests;
    for (const ApiCall& call : Calls(path)) requests.push_back(call.Arg<Request>());
    return requests;
  }
  // Whether CallCount reached `count` in time. Not for the thread that carries the requests.
  [[nodiscard]] bool WaitForCalls(const std::string& path, size_t count) const;

 private:
  struct Route {
    std::string method, version, path;
    auto operator<=>(const Route&) const = default;
  };
  struct CannedAnswer {
    HttpAnswer answer;
    size_t times;
    bool carry_out;
  };
  struct Misbehaviour {
    std::deque<CannedAnswer> canned;
    std::function<void(const ApiCall&)> before;
    std::function<std::string(const std::string&)> edit;
  };

  HttpAnswer answer(const HttpRequest& request);
  std::optional<CannedAnswer> takeCannedAnswer(const std::string& path);
  HttpAnswer carryOut(const ApiCall& call);

  const std::string address_;
  const IClock* const clock_;
  std::map<Route, std::function<std::string(const ApiCall&)>> endpoints_;
  std::map<std::string, Misbehaviour> misbehaviour_;
  std::vector<ApiCall> calls_;
};

}  // namespace orvane::test
