// The library's only way out to the network: requests that the host performs.

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_value.h"
#include "core/context.h"
#include "core/logging.h"
#include "net/curly_request.h"
#include "net/curly_response.h"

namespace orvane {

class IWebService;

// `Do` hands the request to the host and returns at once. Waiting for the result is refused on a
// main-thread context; it throws CurlError if the host could not carry the request. Keep the
// returned pointer for as long as the value is in use.
class ICurly {
 public:
  using TXTRecords = std::vector<std::string>;

  virtual ~ICurly() = default;

  // Cancelling the request's context fails the result and tells the host to abandon the request.
  virtual std::shared_ptr<AsyncValueReader<CurlyResponse>> Do(const CurlyHTTPRequest& request) = 0;
  virtual std::shared_ptr<AsyncValueReader<TXTRecords>> Do(
      const CurlyDNSTXTLookupRequest& request) = 0;
};

// Matches the host's answers to the requests that wait for them. Thread-safe.
class Curly : public ICurly, public LabelingLogger {
 public:
  using ResponseCallback = std::function<void(const std::string&)>;

  // Both are borrowed.
  Curly(IClock* clock, ILogger* log);

  // Binds the host's web service, once. The host's answers go to the function returned, which is
  // valid as long as this object. An answer given from inside WebServiceRequest, on the same
  // thread, is logged as an error and taken once that call has returned.
  ResponseCallback Init(IWebService* service);

  std::shared_ptr<AsyncValueReader<CurlyResponse>> Do(const CurlyHTTPRequest& request) override;
  std::shared_ptr<AsyncValueReader<TXTRecords>> Do(
      const CurlyDNSTXTLookupRequest& request) override;

 private:
  template <typename T>
  struct Pending {
    std::shared_ptr<AsyncValueWriter<T>> result;
    // Destroying it waits for a running callback, which takes `mutex_`: so an entry is always taken
    // out of its table first, and destroyed unlocked.
    std::unique_ptr<CancelCallback> on_cancel;
  };
  template <typename T>
  using Table = std::unordered_map<std::string, Pending<T>>;

  template <typename T>
  std::shared_ptr<AsyncValueReader<T>> send(Table<T>& table, const std::string& id,
                                            const CurlyRequest& request);
  // Cancelling the request's context then fails its result and tells the host.
  template <typename T>
  void abandonOnCancel(Table<T>& table, const std::string& id, const ContextPtr& ctx);
  // An empty node if the request is not pending.
  template <typename T>
  typename Table<T>::node_type take(Table<T>& table, const std::string& id);

  void onWebServiceResponse(const std::string& text);
  void onHTTPResponse(const orvane_web_service::HTTPResponse& answer);
  void onDNSTXTLookupResponse(const orvane_web_service::DNSTXTLookupResponse& answer);
  template <typename T>
  void onCtxCancel(Table<T>& table, std::string id);

  IClock* const clock_;
  std::mutex mutex_;
  IWebService* service_ = nullptr;  // Set once.
  Table<CurlyResponse> pending_http_;
  Table<TXTRecords> pending_dns_;
};

}  // namespace orvane
