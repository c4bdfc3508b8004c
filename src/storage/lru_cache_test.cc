#include "storage/lru_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(LruCache, DropsTheKeyUsedLongestAgo) {
  LruCache<std::string, int> cache(3);
  cache.Put("read", std::make_shared<int>(1), 0s);
  cache.Put("replaced", std::make_shared<int>(2), 1s);
  cache.Put("untouched", std::make_shared<int>(3), 2s);
  cache.Get("read", 3s);
  cache.Put("replaced", std::make_shared<int>(20), 4s);
  EXPECT_EQ(cache.size(), 3);

  cache.Put("new", std::make_shared<int>(4), 5s);
  EXPECT_EQ(cache.Get("untouched", 6s), nullptr);
  EXPECT_EQ(*cache.Get("read", 6s), 1);
  EXPECT_EQ(*cache.Get("replaced", 6s), 20);

  cache.Erase("new");
  EXPECT_EQ(cache.Get("new", 7s), nullptr);
  EXPECT_EQ(cache.size(), 2);
}

TEST(LruCache, IdleEvictionSparesRecentAndBusyValues) {
  LruCache<std::string, bool> cache(10, [](const std::shared_ptr<bool>& busy) { return *busy; });
  const auto busy = std::make_shared<bool>(true);
  cache.Put("busy", busy, 0s);
  cache.Put("idle", std::make_shared<bool>(false), 10s - 1ns);
  cache.Put("at the limit", std::make_shared<bool>(false), 10s);

  cache.EvictIdle(310s, 300s);
  EXPECT_EQ(cache.Get("idle", 310s), nullptr);
  EXPECT_EQ(cache.size(), 2);

  // Being busy renewed the value's time, so it outlives the one that was merely recent.
  *busy = false;
  cache.EvictIdle(311s, 300s);
  EXPECT_EQ(cache.size(), 1);
  EXPECT_EQ(cache.Get("busy", 311s), busy);
}

// A full cache passes over the busy keys, grows while every key is busy, and shrinks back to its
// capacity once they are released, least recently used first.
TEST(LruCache, NeverDropsABusyValueForRoom) {
  LruCache<std::string, bool> cache(2, [](const std::shared_ptr<bool>& busy) { return *busy; });
  const auto oldest = std::make_shared<bool>(true);
  const auto newer = std::make_shared<bool>(true);
  cache.Put("oldest", oldest, 0s);
  cache.Put("idle", std::make_shared<bool>(false), 1s);
  cache.Put("newer", newer, 2s);
  EXPECT_EQ(cache.Get("idle", 3s), nullptr);
  EXPECT_EQ(cache.Get("oldest", 3s), oldest);

  cache.Put("newest", std::make_shared<bool>(true), 4s);
  EXPECT_EQ(cache.size(), 3);

  *oldest = *newer = false;
  cache.Put("newer", newer, 5s);
  EXPECT_EQ(cache.size(), 2);
  EXPECT_EQ(cache.Get("oldest", 6s), nullptr);
  EXPECT_NE(cache.Get("newest", 6s), nullptr);

  // Released later, a value goes at the next idle eviction, however recently it was used.
  *newer = true;
  cache.Put("extra", std::make_shared<bool>(true), 7s);
  EXPECT_EQ(cache.size(), 3);
  *newer = false;
  cache.EvictIdle(8s, 300s);
  EXPECT_EQ(cache.size(), 2);
  EXPECT_EQ(cache.Get("newer", 9s), nullptr);
}

}  // namespace
}  // namespace orvane
