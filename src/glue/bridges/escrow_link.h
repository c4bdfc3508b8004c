#pragma once

#include <functional>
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

  // Calls every sink. Any of them may shut the bridge down or uninitialise the module, so the
  // bridge lasts until the last one has returned; whoever goes on after that holds it themselves.
  template <typename Callback, typename... Arguments>
  void Tell(Callback callback, const Arguments&... arguments) const {
    Visit([&](Sink& sink) { (sink.*callback)(arguments...); });
  }
  template <typename Visitor>
  void Visit(const Visitor& visit) const {
    const std::shared_ptr<const void> kept = owner.lock();
    sinks.FanOut(visit);
  }

  // Runs `function` on the main thread with the bridge held, unless the bridge has gone by then.
  // False once the runner has stopped.
  bool PostToMain(std::function<void()> function) const {
    return main_runner->PostFunction([owner = owner, function = std::move(function)] {
      if (const auto kept = owner.lock()) function();
    });
  }

  const ProviderSlot& provider;
  SinkList<Sink> sinks;
  // Shared with the requests that the host holds, which may outlive the bridge.
  const std::shared_ptr<WxHvThreadFunctionRunner> main_runner =
      std::make_shared<WxHvThreadFunctionRunner>();
  // The bridge, set before anything can call it.
  std::weak_ptr<const void> owner;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<orvane::IEscrowService> service_;
};

}  // namespace WxJqHvCryptoNS
