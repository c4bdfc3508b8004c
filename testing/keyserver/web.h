// The network on the far side of a host's web service: web hosts and the domain name system.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proto/orvane_web_service/web_service.pb.h"
#include "testing/host/web_handler.h"

namespace orvane::test {

using HttpRequest = orvane_web_service::HTTPRequest;

// Empty if absent. The library sends header names in lower case.
std::string HeaderOf(const HttpRequest& request, const std::string& name);

struct HttpAnswer {
  uint64_t status = 200;
  std::string body = {};
  std::map<std::string, std::string> headers = {};
  std::string transport_error = {};  // If set, the exchange never took place.
  bool never_arrives = false;

  static HttpAnswer Unreachable() { return {.transport_error = "could not connect"}; }
  static HttpAnswer Silence() { return {.never_arrives = true}; }
};

// Thread-safe. Requests are served one at a time, under a recursive lock: a handler may call back
// into this object, but must not wait for another thread that does.
class Web : public WebHandler {
 public:
  using Site = std::function<HttpAnswer(const HttpRequest&)>;

  // Serves the URLs that begin with `url_prefix`; the longest prefix wins. All others are
  // unreachable.
  void AddSite(const std::string& url_prefix, Site site);
  void RemoveSite(const std::string& url_prefix);

  // What the host's own resolver finds. The lookup of a domain without an entry fails.
  void SetTXTRecords(const std::string& domain, std::vector<std::string> records);

  // What has arrived so far, oldest first.
  std::vector<HttpRequest> HttpRequests(const std::string& url_prefix = {}) const;
  std::vector<std::string> LookedUpDomains() const;
  // The request ids of those lookups, in the same order.
  std::vector<std::string> LookUpRequestIDs() const;
  std::vector<std::string> CanceledRequestIDs() const;

  std::optional<std::string> HandleWebRequest(const std::string& base64_request) override;

 protected:
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Guards this class and those derived from it.
  Lock lock() const { return Lock(mutex_); }
  // Whether `done` held, checked after each request, within a limit that only a hang reaches.
  bool waitUntil(const std::function<bool()>& done) const;

 private:
  std::optional<orvane_web_service::Response> serve(const orvane_web_service::Request& request);
  HttpAnswer fetch(const HttpRequest& request);
  orvane_web_service::DNSTXTLookupResponse lookUp(
      const orvane_web_service::DNSTXTLookupRequest& request);

  mutable std::recursive_mutex mutex_;
  mutable std::condition_variable_any served_;
  std::map<std::string, Site> sites_;
  std::map<std::string, std::vector<std::string>> txt_records_;
  std::vector<HttpRequest> http_requests_;
  std::vector<std::string> looked_up_domains_;
  std::vector<std::string> look_up_ids_;
  std::vector<std::string> canceled_ids_;
};

}  // namespace orvane::test
