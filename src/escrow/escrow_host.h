#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "host/manager.h"
#include "orvane/escrow.h"

namespace orvane {

// The way to the escrow host for whatever may outlive the escrow service's Uninit. Thread-safe.
class EscrowHost {
 public:
  EscrowHost(IWexaAppEscrowService* app, const std::shared_ptr<Manager>& manager)
      : app_(app), manager_(manager) {}

  // Null once detached.
  IWexaAppEscrowService* app() const { return app_; }

  // Makes the task's callback at once, on this thread, unless detached.
  template <typename CallTask, typename... Args>
  void Forward(Args&&... args) const {
    const std::shared_ptr<Manager> manager = manager_.lock();
    if (!manager || app() == nullptr) return;
    manager->PushOrRunNewTask<CallTask>(
        Context::NewMainThreadContext(SourceApplication::OV_ESCROW_SERVICE),
        std::forward<Args>(args)...);
  }

  // Forward for a caller that answers the host's failure itself, as it would were it calling the
  // host: what the callback throws goes to the caller, not to OnOrvaneError.
  template <typename CallTask, typename... Args>
  void Call(Args&&... args) const {
    const std::shared_ptr<Manager> manager = manager_.lock();
    if (!manager || app() == nullptr) return;
    manager->CallTaskOnMainThread(
        Context::NewMainThreadContext(SourceApplication::OV_ESCROW_SERVICE),
        std::make_shared<CallTask>(std::forward<Args>(args)...));
  }

  // For the main thread, when no thread of an escrowee is left.
  void Detach() { app_ = nullptr; }

 private:
  std::atomic<IWexaAppEscrowService*> app_;
  const std::weak_ptr<Manager> manager_;
};

}  // namespace orvane
