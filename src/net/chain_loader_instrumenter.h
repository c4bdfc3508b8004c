#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "net/running_stat.h"

namespace orvane {

// What the user loader did over some period.
struct ChainLoaderStat {
  // The key server can have the loader load any number of users: past this many distinct ones,
  // the others are loaded and counted, but not told apart.
  static constexpr size_t kMaxUniqueUsers = 4096;

  uint64_t total_loads = 0;
  uint64_t total_force_latest = 0;
  uint64_t cache_misses = 0;
  uint64_t disk_cache_misses = 0;
  std::set<std::string> unique_users;  // At most kMaxUniqueUsers.
  RunningStat<int64_t> durations_ms;

  void LoadCalled(const std::string& uid, bool force_latest, std::chrono::milliseconds duration);
  void Combine(const ChainLoaderStat& other);
  void Reset() { *this = {}; }

  // Up to kMaxUniqueUsers.
  uint64_t TotalUnique() const { return unique_users.size(); }
  // Between 0 and 1. Users loaded on the side count as misses but not as loads, so there can be
  // more misses than loads; the rate is 0 then.
  double CacheHitRate() const;
  double DiskCacheHitRate() const;

  // A line of column names and a line of values, comma-separated.
  std::string printf() const;
};

class IChainLoaderInstrumenter {
 public:
  virtual ~IChainLoaderInstrumenter() = default;

  virtual void UserCacheMiss() = 0;
  virtual void UserDiskCacheMiss() = 0;
  // `force_latest`: the request accepted no cached copy, however fresh.
  virtual void UserLoaderCalled(const std::string& uid, bool force_latest,
                                std::chrono::milliseconds duration) = 0;
  virtual std::string LogInterval() = 0;
  virtual std::string LogTotal() = 0;
  virtual ChainLoaderStat GetUserLoaderStatInterval() = 0;
  virtual ChainLoaderStat GetUserLoaderStatTotal() = 0;
};

// Counts user loads and cache misses. Thread-safe.
class ChainLoaderInstrumenter : public IChainLoaderInstrumenter {
 public:
  void UserCacheMiss() override;
  void UserDiskCacheMiss() override;
  void UserLoaderCalled(const std::string& uid, bool force_latest,
                        std::chrono::milliseconds duration) override;
  // The statistics stay out of the log: both return an empty string.
  std::string LogInterval() override { return {}; }
  std::string LogTotal() override { return {}; }
  ChainLoaderStat GetUserLoaderStatInterval() override;
  ChainLoaderStat GetUserLoaderStatTotal() override;

  // Folds the current interval into the total and starts a new one.
  void EndInterval();

 private:
  std::mutex mutex_;
  ChainLoaderStat interval_;
  ChainLoaderStat total_;
};

}  // namespace orvane
