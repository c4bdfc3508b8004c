#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "glue/function_runner.h"
#include "glue/provider_slot.h"
#include "glue/sink_list.h"
#include "orvane/escrow.h"
#include "orvane/module/escrow.h"

namespace WxJqHvCryptoNS {

// How the parts of the escrow bridge reach the library and the host. Thread-safe.
class EscrowLink {
 public:
  using Sink = IWxHvEscrowServiceSink;

  EscrowLink(std::shared_ptr<orvane::IEscrowService> service, const ProviderSlot& provider)
      : provider(provider), service_(std::move(service)) {}

  // Null after ReleaseService.
  std::shared_ptr<orvane::IEscrowService> service() const {
    const std::lock_guard lock(mutex_);
    return service_;
  }

  std::shared_ptr<orvane::IEscrowService> ReleaseService() {
    const std::lock_guard lock(mutex_);
    return std::exchange(service_, nullptr);
  }

  // Calls every sink. Any of them may shut the bridge down.
  template <typename Callback, typename... Arguments>
  void Tell(Callback callback, const Arguments&... arguments) const {
    sinks.FanOut([&](Sink& sink) { (sink.*callback)(arguments...); });
  }

  const ProviderSlot& provider;
  SinkList<Sink> sinks;
  // Shared with the requests that the host holds, which may outlive the bridge.
  const std::shared_ptr<WxHvThreadFunctionRunner> main_runner =
      std::make_shared<WxHvThreadFunctionRunner>();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<orvane::IEscrowService> service_;
};

}  // namespace WxJqHvCryptoNS
