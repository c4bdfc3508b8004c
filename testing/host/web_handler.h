#pragma once

#include <optional>
#include <string>

namespace orvane::test {

// What lies beyond a test host's web service: a key server, an identity provider, DNS.
class WebHandler {
 public:
  virtual ~WebHandler() = default;

  // Takes the text of IWebService::WebServiceRequest and gives that for WebServiceResponse, or
  // nothing to leave it unanswered. Called outside the library's call, and not always on one
  // thread.
  virtual std::optional<std::string> HandleWebRequest(const std::string& base64_request) = 0;
};

}  // namespace orvane::test
