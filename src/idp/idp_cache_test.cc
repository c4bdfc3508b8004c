#include "idp/idp_cache.h"

#include <future>
#include <string>

#include "core/str_cat.h"
#include "idp/idp_manager.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/waiting.h"
#include "testing/support/buckets.h"

namespace orvane::test {
namespace {

using Cache = idp_internal::IdpCache<std::string, int>;

ContextPtr Ctx() { return Context::NewWorkerThreadContext(SourceApplication::NONE); }

Cache::Create Giving(const Cache::Result& result) {
  return [result](const ContextPtr&) { return result; };
}

TEST(IdpCacheTest, AFailureStandsUntilSomeoneRetriesAndASuccessForGood) {
  Cache cache;
  const ErrorDesc down(ErrorCode::kTransport, "down");
  EXPECT_THAT(cache.GetForKey(Ctx(), "a", Giving(down), false), FailsWith(ErrorCode::kTransport));
  EXPECT_THAT(cache.GetForKey(Ctx(), "a", Giving(1), false), FailsWith(ErrorCode::kTransport));
  EXPECT_EQ(cache.GetForKey(Ctx(), "a", Giving(2), true).GetResult(), 2);
  EXPECT_EQ(cache.GetForKey(Ctx(), "a", Giving(3), true).GetResult(), 2);
}

TEST(IdpCacheTest, AFetchServesAllWhoWaitAndHoldsUpNobodyElse) {
  Cache cache;
  const auto ask = [&](const ContextPtr& ctx, const Cache::Create& create) {
    return std::async(std::launch::async,
                      [=, &cache] { return cache.GetForKey(ctx, "a", create, false).GetResult(); });
  };
  Event started, finish;
  std::vector<std::future<int>> answers;
  answers.push_back(ask(Ctx(), [&](const ContextPtr&) -> Cache::Result {
    started.Set();
    finish.Await();
    return 1;
  }));
  started.Await();
  const ContextPtr impatient = Ctx();
  auto given_up = ask(impatient, Giving(2));
  for (int i = 0; i < 5; ++i) answers.push_back(ask(Ctx(), Giving(3)));

  EXPECT_EQ(cache.GetForKey(Ctx(), "b", Giving(4), false).GetResult(), 4);
  impatient->Cancel();
  EXPECT_THROW(Await(std::move(given_up)), ContextCanceledException);
  finish.Set();
  for (auto& answer : answers) EXPECT_EQ(Await(std::move(answer)), 1);
}

// Remote identities name the domains, so the cache is bounded: a key that falls out is fetched
// again when it is next asked for. A key whose fetch is under way stays, however many others come,
// so that one fetch still serves everyone who asks for it meanwhile.
TEST(IdpCacheTest, KeepsABoundedNumberOfKeysBesidesThoseUnderWay) {
  Cache cache;
  Event started, finish;
  auto first = std::async(std::launch::async, [&] {
    return cache
        .GetForKey(
            Ctx(), "busy",
            [&](const ContextPtr&) -> Cache::Result {
              started.Set();
              finish.Await();
              return 1;
            },
            false)
        .GetResult();
  });
  started.Await();
  constexpr int kKeys = static_cast<int>(idp_internal::kIdpCacheCapacity) + 40;
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(cache.GetForKey(Ctx(), std::to_string(i), Giving(i), false).GetResult(), i);
  }
  EXPECT_LE(cache.size(), idp_internal::kIdpCacheCapacity + 1);

  auto second = std::async(std::launch::async, [&] {
    return cache.GetForKey(Ctx(), "busy", Giving(2), false).GetResult();
  });
  finish.Set();
  EXPECT_EQ(Await(std::move(first)), 1);
  EXPECT_EQ(Await(std::move(second)), 1);
  EXPECT_EQ(cache.GetForKey(Ctx(), std::to_string(kKeys - 1), Giving(-1), false).GetResult(),
            kKeys - 1);
  EXPECT_EQ(cache.GetForKey(Ctx(), "0", Giving(-1), false).GetResult(), -1);
}

// Remote identities name the domains, so they can name hundreds that the unkeyed hash files in one
// bucket of a cache.
TEST(IdpCacheTest, DomainsChosenToShareABucketDoNot) {
  const auto domain = [](size_t i) { return FQDN(StrCat("d", i, ".example.com")); };
  EXPECT_LT(
      LongestBucketOfChosenKeys<IdpManager::ClientCache>(idp_internal::kIdpCacheCapacity, domain),
      kLongestBucketByChance);
  EXPECT_LT(LongestBucketOfChosenKeys<IdpManager::DelegationCache>(idp_internal::kIdpCacheCapacity,
                                                                   domain),
            kLongestBucketByChance);
}

}  // namespace
}  // namespace orvane::test
