/*
 * Counts network calls by tag and direction under one mutex, once as lifetime totals and once as
 * what came in since the last export. AddEvent writes to both, GetInstrumentationStat reads the
 * totals, and StatsForTelemetry empties the export maps into a protobuf message. An export
 * therefore leaves the totals as they were.
 */
#include "net/net_instrumenter.h"

#include <utility>

#include "proto/orvaned/v1/events.pb.h"

namespace orvane {
namespace {

void Export(const std::string& tag, const NetInstrumentationStat& stat,
            orvaned::v1::NetInstrumentationStat& out) {
  out.set_key(tag);
  // One count serves sizes and durations, as AddEvent adds to both together.
  out.set_count(stat.sizes.count);
  out.set_size_min(stat.sizes.min);
  out.set_size_max(stat.sizes.max);
  out.set_size_avg(stat.sizes.avg);
  out.set_size_total(stat.sizes.total);
  out.set_duration_min_ms(stat.durations_ms.min);
  out.set_duration_max_ms(stat.durations_ms.max);
  out.set_duration_avg_ms(stat.durations_ms.avg);
  out.set_duration_total_ms(stat.durations_ms.total);
}

}  // namespace

std::string NetInstrumenter::AddEvent(const std::string& tag, uint64_t size, bool upload,
                                      std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  Direction& direction = upload ? upload_ : download_;
  for (NetInstrumentationStat* stat : {&direction.since_export[tag], &direction.total[tag]}) {
    stat->sizes.Add(size);
    stat->durations_ms.Add(duration.count());
  }
  return std::string("AddEvent:: ") + (upload ? "(upload)" : "(download)") + " key: " + tag +
         ", size: " + std::to_string(size) + "B, dur(ms): " + std::to_string(duration.count());
}

NetInstrumentationStat NetInstrumenter::GetInstrumentationStat(const std::string& tag,
                                                               bool upload) {
  std::lock_guard lock(mutex_);
  // A tag not seen before gains an empty entry here, so even this read changes the map and needs
  // the lock.
  return (upload ? upload_ : download_).total[tag];
}

orvaned::v1::NetInstrumentationTelemetry NetInstrumenter::StatsForTelemetry() {
  orvaned::v1::NetInstrumentationTelemetry telemetry;
  std::lock_guard lock(mutex_);
  // The exchange leaves an empty map behind while the lock is held, so an event falls into one
  // export and no other.
  for (const auto& [tag, stat] : std::exchange(upload_.since_export, {})) {
    Export(tag, stat, *telemetry.add_upload_stats());
  }
  for (const auto& [tag, stat] : std::exchange(download_.since_export, {})) {
    Export(tag, stat, *telemetry.add_download_stats());
  }
  return telemetry;
}

}  // namespace orvane
