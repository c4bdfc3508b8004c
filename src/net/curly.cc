#include "net/curly.h"

#include <utility>

#include "core/base64.h"
#include "core/proto_util.h"
#include "orvane/app.h"

namespace orvane {
namespace {

namespace ws = orvane_web_service;

// For log lines about an answer that belongs to no call.
ContextPtr NoCaller() { return Context::NewAnyThreadContext(SourceApplication::NONE); }

// A host that answers from inside WebServiceRequest would wait for the lock that this very thread
// holds. Its answers are kept here, and handed over once the call has returned and the lock is
// free.
struct InsideRequest {
  const Curly* curly;
  std::vector<std::string> answers;
};
thread_local InsideRequest* t_inside_request = nullptr;

// Marks this thread as inside a call to the host for as long as it lives.
class CallingHost {
 public:
  explicit CallingHost(const Curly* curly)
      : inside_{curly, {}}, outer_(std::exchange(t_inside_request, &inside_)) {}
  ~CallingHost() { t_inside_request = outer_; }
  CallingHost(const CallingHost&) = delete;
  CallingHost& operator=(const CallingHost&) = delete;

  std::vector<std::string> TakeAnswers() { return std::move(inside_.answers); }

 private:
  InsideRequest inside_;
  InsideRequest* const outer_;
};

// Gives the waiter the host's error if there is one, and otherwise what `make_value` makes of the
// answer. Whatever happens, the waiter wakes.
template <typename T, typename MakeValue>
void Deliver(AsyncValueWriter<T>& result, const std::string& error, MakeValue make_value) {
  try {
    if (!error.empty()) throw CurlError(error);
    result.Resolve(make_value());
  } catch (...) {
    result.Reject(std::current_exception());
  }
}

}  // namespace

Curly::Curly(IClock* clock, ILogger* log) : LabelingLogger(log, "Curly"), clock_(clock) {}

Curly::ResponseCallback Curly::Init(IWebService* service) {
  std::lock_guard lock(mutex_);
  if (service_) {
    OV_THROW_INTERNAL(kGeneric, kCurlyInitialization,
                      "developer error: Curly is initialized more than once");
  }
  service_ = service;
  return [this](const std::string& text) { onWebServiceResponse(text); };
}

template <typename T>
std::shared_ptr<AsyncValueReader<T>> Curly::send(Table<T>& table, const std::string& id,
                                                 const CurlyRequest& request) {
  auto result = std::make_shared<AsyncValue<T>>(clock_, /*refuse_main_thread_waits=*/true);
  const std::string text = request.SerializeToWebServiceRequest();

  std::vector<std::string> early_answers;
  {
    // The lock spans the call to the host, so that an answer on another thread finds the entry.
    std::lock_guard lock(mutex_);
    if (!service_) {
      OV_THROW_INTERNAL(kGeneric, kCurlyInitialization,
                        "developer error: Curly is not initialized");
    }
    CallingHost calling(this);
    service_->WebServiceRequest(text);
    early_answers = calling.TakeAnswers();
    if (!table.try_emplace(id, Pending<T>{result, nullptr}).second) {
      OV_THROW_INTERNAL(kGeneric, kDuplicateRequestId,
                        "developer error: duplicate WebServiceReqID");
    }
  }
  if (!early_answers.empty()) {
    OV_LOG_ERROR(request.GetCtx(),
                 "the host answered inside WebServiceRequest, which it must not do; the answer is "
                 "taken now that the call has returned: ",
                 id);
  }
  for (const std::string& answer : early_answers) onWebServiceResponse(answer);
  return result;
}

template <typename T>
typename Curly::Table<T>::node_type Curly::take(Table<T>& table, const std::string& id) {
  std::lock_guard lock(mutex_);
  return table.extract(id);
}

std::shared_ptr<AsyncValueReader<CurlyResponse>> Curly::Do(const CurlyHTTPRequest& request) {
  auto result = send(pending_http_, request.ReqID(), request);
  abandonOnCancel(pending_http_, request.ReqID(), request.GetCtx());
  return result;
}

std::shared_ptr<AsyncValueReader<ICurly::TXTRecords>> Curly::Do(
    const CurlyDNSTXTLookupRequest& request) {
  auto result = send(pending_dns_, request.ReqID(), request);
  abandonOnCancel(pending_dns_, request.ReqID(), request.GetCtx());
  return result;
}

template <typename T>
void Curly::abandonOnCancel(Table<T>& table, const std::string& id, const ContextPtr& ctx) {
  // Made unlocked: if the context is cancelled already, the callback runs right here. If the
  // request is over by the time we hold the lock, the registration ends with this call.
  auto on_cancel = std::make_unique<CancelCallback>(ctx->GetCanceler(),
                                                    [this, &table, id] { onCtxCancel(table, id); });
  std::lock_guard lock(mutex_);
  if (const auto pending = table.find(id); pending != table.end()) {
    pending->second.on_cancel.swap(on_cancel);
  }
}

void Curly::onWebServiceResponse(const std::string& text) {
  if (t_inside_request != nullptr && t_inside_request->curly == this) {
    t_inside_request->answers.push_back(text);
    return;
  }
  ws::Response response;
  try {
    ParseProtoOrThrow(base64::decode_standard_strict(text), &response);
  } catch (...) {
    // A damaged answer may still hold a key or a token, so only its length is logged.
    const ErrorDesc error = ExceptionToErrorDesc("parsing orvane_web_service.Response error:",
                                                 std::current_exception());
    OV_LOG_ERROR(NoCaller(), error.printf(), "; orvane_web_service.Response: ", text.size(),
                 " bytes");
    return;
  }
  if (response.has_http_response()) {
    onHTTPResponse(response.http_response());
  } else if (response.has_dns_txt_lookup_response()) {
    onDNSTXTLookupResponse(response.dns_txt_lookup_response());
  }
}

void Curly::onHTTPResponse(const ws::HTTPResponse& answer) {
  const auto pending = take(pending_http_, answer.req_id());
  if (!pending) return;  // An answer and a cancellation can always cross.
  Deliver(*pending.mapped().result, answer.error(), [&] { return CurlyResponse(answer); });
}

void Curly::onDNSTXTLookupResponse(const ws::DNSTXTLookupResponse& answer) {
  const auto pending = take(pending_dns_, answer.req_id());
  if (!pending) return;  // As for HTTP, an answer and a cancellation can always cross.
  Deliver(*pending.mapped().result, answer.error(),
          [&] { return TXTRecords(answer.records().begin(), answer.records().end()); });
}

// `id` is a copy, because taking the entry also ends the callback that holds the original.
template <typename T>
void Curly::onCtxCancel(Table<T>& table, std::string id) {
  std::unique_lock lock(mutex_);
  const auto pending = table.extract(id);
  IWebService* const service = service_;
  lock.unlock();
  if (!pending) return;

  pending.mapped().result->Reject(std::make_exception_ptr(ContextCanceledException()));
  ws::Request request;
  request.mutable_cancel_request()->set_req_id(std::move(id));
  service->WebServiceRequest(base64::encode_standard(protoSerializeToString(request)));
}

}  // namespace orvane
