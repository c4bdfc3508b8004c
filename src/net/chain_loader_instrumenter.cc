/*
 * Gathers counts and durations of user loads into a current interval and a running total. Events
 * change only the interval; EndInterval folds it into the total, and one mutex covers both.
 */
#include "net/chain_loader_instrumenter.h"

#include <sstream>

namespace orvane {
namespace {

double HitRate(uint64_t loads, uint64_t misses) {
  // Also covers zero loads, and keeps the unsigned subtraction below from wrapping. With 10 loads
  // and 3 misses the rate is 0.7; with 5 and 8 it is 0.
  if (misses >= loads) return 0.0;
  return static_cast<double>(loads - misses) / static_cast<double>(loads);
}

}  // namespace

void ChainLoaderStat::LoadCalled(const std::string& uid, bool force_latest,
                                 std::chrono::milliseconds duration) {
  if (unique_users.size() < kMaxUniqueUsers) unique_users.insert(uid);
  ++total_loads;
  if (force_latest) ++total_force_latest;
  durations_ms.Add(duration.count());
}

void ChainLoaderStat::Combine(const ChainLoaderStat& other) {
  // Users seen on both sides count once: {a, b} and {b, c} give three. Once the set is full the
  // rest are skipped, though their loads are still added below.
  for (auto user = other.unique_users.begin();
       user != other.unique_users.end() && unique_users.size() < kMaxUniqueUsers; ++user) {
    unique_users.insert(*user);
  }
  total_loads += other.total_loads;
  total_force_latest += other.total_force_latest;
  cache_misses += other.cache_misses;
  disk_cache_misses += other.disk_cache_misses;
  durations_ms.Combine(other.durations_ms);
}

double ChainLoaderStat::CacheHitRate() const { return HitRate(total_loads, cache_misses); }

double ChainLoaderStat::DiskCacheHitRate() const { return HitRate(total_loads, disk_cache_misses); }

std::string ChainLoaderStat::printf() const {
  constexpr char kPrefix[] = "UserChainLoaderInstrumenter::";
  std::ostringstream text;
  text << kPrefix
       << "total_loads,total_unique,total_force_latest,cache_hit_rate,disk_cache_hit_rate,"
          "min_dur_ms,max_dur_ms,avg_dur_ms,total_dur_ms\n";
  // The values must stay in the order of the column names above.
  text << kPrefix << total_loads << ',' << TotalUnique() << ',' << total_force_latest << ','
       << CacheHitRate() << ',' << DiskCacheHitRate() << ',' << durations_ms.min << ','
       << durations_ms.max << ',' << durations_ms.avg << ',' << durations_ms.total << '\n';
  return text.str();
}

void ChainLoaderInstrumenter::UserCacheMiss() {
  std::lock_guard lock(mutex_);
  ++interval_.cache_misses;
}

void ChainLoaderInstrumenter::UserDiskCacheMiss() {
  std::lock_guard lock(mutex_);
  ++interval_.disk_cache_misses;
}

void ChainLoaderInstrumenter::UserLoaderCalled(const std::string& uid, bool force_latest,
                                               std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  interval_.LoadCalled(uid, force_latest, duration);
}

ChainLoaderStat ChainLoaderInstrumenter::GetUserLoaderStatInterval() {
  std::lock_guard lock(mutex_);
  return interval_;
}

// Leaves out the current interval until EndInterval is called.
ChainLoaderStat ChainLoaderInstrumenter::GetUserLoaderStatTotal() {
  std::lock_guard lock(mutex_);
  return total_;
}

void ChainLoaderInstrumenter::EndInterval() {
  // Held across both steps, so no event falls between the fold and the reset and gets lost.
  std::lock_guard lock(mutex_);
  total_.Combine(interval_);
  interval_.Reset();
}

}  // namespace orvane
