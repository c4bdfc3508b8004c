/*
 * Takes a request from the library to the handler and the answer back to the sink. The rule that
 * applies is chosen in the caller's thread; the rest is a step that runs inline or on the runner,
 * where it asks the handler, gives a canned answer or acts out a fault. Held steps wait in a list
 * until a release passes them to the runner. One lock covers the sink for as long as a delivery
 * lasts, another the rules, the held steps and the targets seen, and the second is not kept while
 * the handler or the sink runs.
 */
#include "testing/host/web_link.h"

#include <algorithm>
#include <utility>

#include "core/base64.h"
#include "core/logging.h"
#include "core/proto_util.h"
#include "proto/orvane_web_service/web_service.pb.h"

namespace orvane::test {
namespace {

using orvane_web_service::Request;
using orvane_web_service::Response;

Request Decode(const std::string& text) {
  return ParseProtoOrThrow<Request>(base64::decode_standard_strict(text));
}

std::string Encode(const Response& response) {
  return base64::encode_standard(protoSerializeToString(response));
}

// Nothing for a cancellation.
std::optional<std::string> TargetOf(const Request& request) {
  // With no target, admit neither counts a cancellation nor spends a rule on it.
  if (request.has_cancel_request()) return std::nullopt;
  return request.has_http_request() ? request.http_request().url()
                                    : request.dns_txt_lookup_request().domain();
}

std::optional<std::string> TransportError(const std::string& text) {
  constexpr char kError[] = "the network is unreachable";
  const Request request = Decode(text);
  Response response;
  if (request.has_http_request()) {
    response.mutable_http_response()->set_req_id(request.http_request().req_id());
    response.mutable_http_response()->set_error(kError);
  } else if (request.has_dns_txt_lookup_request()) {
    response.mutable_dns_txt_lookup_response()->set_req_id(
        request.dns_txt_lookup_request().req_id());
    response.mutable_dns_txt_lookup_response()->set_error(kError);
  } else {
    // A cancellation gets no answer: deliver skips the empty result, also when there is no
    // handler.
    return std::nullopt;
  }
  return Encode(response);
}

std::string HttpAnswer(const std::string& request, int status, const std::string& body) {
  Response response;
  response.mutable_http_response()->set_req_id(Decode(request).http_request().req_id());
  response.mutable_http_response()->set_status_code(status);
  response.mutable_http_response()->set_body(body);
  return Encode(response);
}

std::string ReqIdOf(const std::string& text) {
  const Request request = Decode(text);
  return request.has_http_request() ? request.http_request().req_id()
                                    : request.dns_txt_lookup_request().req_id();
}

bool Matches(std::string_view target, std::string_view part) {
  return target.find(part) != std::string_view::npos;
}

}  // namespace

WebLink::WebLink(WebHandler* handler, Delivery delivery)
    : handler_(handler),
      delivery_(delivery),
      runner_(delivery == Delivery::kMainThread ? LooperMainThreadRunner::Typ::kHost
                                                : LooperMainThreadRunner::Typ::kIO) {
  // Started in the body, when the members that its steps use have all been constructed.
  if (delivery == Delivery::kOwnThread) thread_ = std::thread([this] { runner_.RunLoop(); });
}

WebLink::~WebLink() {
  // Waits for a delivery under way on the link's thread. Steps that still run before the loop
  // stops then find no sink, and the join keeps them from outliving the members they use.
  Disconnect();
  if (!thread_.joinable()) return;
  runner_.StopLoop();
  thread_.join();
}

void WebLink::Connect(Sink sink) {
  const std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

void WebLink::Connect(IWebServiceSink& sink) {
  Connect([&sink](const std::string& response) { sink.WebServiceResponse(response); });
}

void WebLink::WebServiceRequest(const std::string& request) {
  // Drops the matching request if it is still held. The cancellation itself then goes on to the
  // handler like any request without a rule.
  if (const Request decoded = Decode(request); decoded.has_cancel_request()) {
    forget(decoded.cancel_request().req_id());
  }
  // The rule is fixed now, not when the step runs. Rules are thus spent in the order of the calls,
  // and one injected after a request was sent does not touch it, even if the request has yet to be
  // carried.
  auto step = [this, request, rule = admit(TargetOf(Decode(request)))] {
    try {
      carry(request, rule);
    } catch (const std::exception& error) {
      // Or else it would show only as a request that hangs.
      StdErrLogger::WriteLine(StrCat("WebLink: ", error.what()));
    }
  };
  if (delivery_ == Delivery::kInsideTheCall) {
    step();
  } else {
    runner_.RunOnMainThread(step);
  }
}

void WebLink::Inject(Fault fault, std::string target, int times) {
  const std::lock_guard lock(mutex_);
  rules_.push_back({std::move(target), times, fault});
}

void WebLink::InjectAnswer(int status, std::string body, std::string target, int times) {
  const std::lock_guard lock(mutex_);
  rules_.push_back({std::move(target), times, std::nullopt, status, std::move(body)});
}

void WebLink::ClearFaults() {
  const std::lock_guard lock(mutex_);
  // Held steps stay held, and a step that was given a rule keeps its own copy.
  rules_.clear();
}

size_t WebLink::held() const {
  const std::lock_guard lock(mutex_);
  return held_.size();
}

bool WebLink::WaitForHeld(size_t count) const {
  std::unique_lock lock(mutex_);
  // Blocks without pumping. With kMainThread, requests that wait for the calling thread to pump
  // cannot become held in the meantime.
  return held_changed_.wait_for(lock, std::chrono::seconds(10),
                                [&] { return held_.size() >= count; });
}

void WebLink::Release() {
  const std::lock_guard lock(mutex_);
  // Passes the steps on in the order they were held and empties the list, so that a step is
  // released once.
  for (const Held& held : std::exchange(held_, {})) runner_.RunOnMainThread(held.step);
}

void WebLink::ReleaseOldest() {
  const std::lock_guard lock(mutex_);
  if (held_.empty()) return;
  runner_.RunOnMainThread(held_.front().step);
  held_.erase(held_.begin());
}

size_t WebLink::CountRequests(std::string_view target) const {
  const std::lock_guard lock(mutex_);
  return std::ranges::count_if(targets_, [&](const auto& sent) { return Matches(sent, target); });
}

std::optional<WebLink::Rule> WebLink::admit(const std::optional<std::string>& target) {
  const std::lock_guard lock(mutex_);
  if (!target) return std::nullopt;
  targets_.push_back(*target);
  // Spent rules stay in the list with a count of 0 and are passed over. After Inject(kFail, "kwk",
  // 1) and Inject(kDrop, "", 2), the requests /kwk, /kwk, /event and /kwk meet kFail, kDrop, kDrop
  // and no rule.
  for (Rule& rule : rules_) {
    if (rule.times > 0 && Matches(*target, rule.target)) {
      --rule.times;
      return rule;
    }
  }
  return std::nullopt;
}

void WebLink::carry(const std::string& request, const std::optional<Rule>& rule) {
  if (!rule) {
    deliver(ask(request));
  } else if (rule->fault) {
    misbehave(request, *rule->fault);
  } else {
    deliver(HttpAnswer(request, rule->status, rule->body));
  }
}

void WebLink::misbehave(const std::string& request, Fault fault) {
  switch (fault) {
    case Fault::kFail:
      return deliver(TransportError(request));
    // What the handler did stands although its answer is thrown away, so a retry meets a server
    // that has already acted.
    case Fault::kLoseAnswer:
      ask(request);
      return deliver(TransportError(request));
    case Fault::kDrop:
      return;
    case Fault::kHoldRequest:
      // Here ask is part of the step and runs at release; for kHoldAnswer it runs in the capture,
      // before the step is held.
      return hold(ReqIdOf(request), true, [this, request] { deliver(ask(request)); });
    case Fault::kHoldAnswer:
      return hold(ReqIdOf(request), false, [this, response = ask(request)] { deliver(response); });
  }
}

std::optional<std::string> WebLink::ask(const std::string& request) const {
  return handler_ ? handler_->HandleWebRequest(request) : TransportError(request);
}

void WebLink::deliver(const std::optional<std::string>& response) {
  // Kept while the sink runs, so that Connect waits for a delivery on another thread. It is
  // recursive because a sink may send a further request, which under kInsideTheCall is delivered
  // on this thread before the first delivery ends.
  const std::lock_guard lock(sink_mutex_);
  if (response && sink_) sink_(*response);
}

void WebLink::hold(std::string req_id, bool request_only, std::function<void()> step) {
  const std::lock_guard lock(mutex_);
  held_.push_back({std::move(req_id), request_only, std::move(step)});
  held_changed_.notify_all();
}

void WebLink::forget(const std::string& req_id) {
  const std::lock_guard lock(mutex_);
  // A held answer survives its cancellation, since the handler has already acted on it, and is
  // still delivered at release.
  std::erase_if(held_,
                [&](const Held& held) { return held.request_only && held.req_id == req_id; });
}

}  // namespace orvane::test
