#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/running_stat.h"

namespace orvaned::v1 {
class NetInstrumentationTelemetry;
}

namespace orvane {

// Sizes and durations of the network calls of one tag and direction.
struct NetInstrumentationStat {
  RunningStat<uint64_t> sizes;
  RunningStat<int64_t> durations_ms;
};

class INetInstrumenter {
 public:
  virtual ~INetInstrumenter() = default;

  // Returns a line of text that describes the event.
  virtual std::string AddEvent(const std::string& tag, uint64_t size, bool upload,
                               std::chrono::milliseconds duration) = 0;
  virtual std::string LogInterval() = 0;
  virtual std::string LogTotal() = 0;
  // Everything ever recorded for the tag and direction.
  virtual NetInstrumentationStat GetInstrumentationStat(const std::string& tag, bool upload) = 0;
  // What was recorded since the previous export: each event is exported exactly once.
  virtual orvaned::v1::NetInstrumentationTelemetry StatsForTelemetry() = 0;
};

// Thread-safe.
class NetInstrumenter : public INetInstrumenter {
 public:
  std::string AddEvent(const std::string& tag, uint64_t size, bool upload,
                       std::chrono::milliseconds duration) override;
  // The statistics stay out of the log.
  std::string LogInterval() override { return {}; }
  std::string LogTotal() override { return {}; }
  NetInstrumentationStat GetInstrumentationStat(const std::string& tag, bool upload) override;
  orvaned::v1::NetInstrumentationTelemetry StatsForTelemetry() override;

 private:
  using StatsByTag = std::unordered_map<std::string, NetInstrumentationStat>;
  struct Direction {
    StatsByTag since_export;
    StatsByTag total;
  };

  std::mutex mutex_;
  Direction upload_;
  Direction download_;
};

}  // namespace orvane
