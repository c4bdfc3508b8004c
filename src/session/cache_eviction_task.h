#pragma once

#include "core/background_task.h"
#include "host/contextified.h"

namespace orvane {

// Drops from the user's in-memory caches what has not been used for a while.
class CacheEvictionTask : public Contextified, public background_task::IBackgroundTask {
 public:
  explicit CacheEvictionTask(GlobalContext* gctx) : Contextified(gctx) {}

  void Run(const ContextPtr& ctx) override;
  background_task::TaskSettings Settings() const override {
    return {.name = "CacheEvictionTask", .period = std::chrono::minutes(2)};
  }
};

}  // namespace orvane
