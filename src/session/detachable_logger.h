#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "orvane/logging.h"

namespace orvane {

// A sink for components that may outlive the host to which their lines go. Thread-safe.
class DetachableLogger : public ILogger {
 public:
  explicit DetachableLogger(std::unique_ptr<ILogger> sink) : sink_(std::move(sink)) {}

  void Log(const std::shared_ptr<Context>& ctx, const std::string& line,
           const LogLevel& level) override {
    const std::shared_lock lock(mutex_);
    if (sink_) sink_->Log(ctx, line, level);
  }

  // Waits for the lines that are being written, and destroys the sink. Later lines are dropped.
  void Detach() {
    const std::unique_lock lock(mutex_);
    sink_.reset();
  }

 private:
  std::shared_mutex mutex_;
  std::unique_ptr<ILogger> sink_;
};

}  // namespace orvane
