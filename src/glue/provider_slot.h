#pragma once

#include <atomic>
#include <string>

#include "orvane/module/web_service.h"

namespace WxJqHvCryptoNS {

// The host's web-service provider, which it may set, replace or take away while workers send
// requests. Every getter may return null.
class ProviderSlot {
 public:
  void Set(TVX_webservice::IWebServiceProvider* provider) { provider_ = provider; }
  TVX_webservice::IWebServiceProvider* Get() const { return provider_; }

  TVX_webservice::ITVXWebService* GetWebService() const {
    auto* provider = Get();
    return provider ? provider->GetWebService() : nullptr;
  }

  TVX_webservice::IPBXWebService* GetPBXWebService() const {
    auto* web_service = GetWebService();
    return web_service ? web_service->GetPBXWebService() : nullptr;
  }

  // Without a web service the request is dropped, and its sender waits until it is cancelled.
  void Send(const std::string& request) const {
    if (auto* web_service = GetWebService()) web_service->Send(request);
  }

 private:
  std::atomic<TVX_webservice::IWebServiceProvider*> provider_ = nullptr;
};

}  // namespace WxJqHvCryptoNS
