/*
 * Tells remembered answers from fetched ones by two signs: a fetch time of 0 marks an answer that
 * the call itself fetched, and the server counts the calls to the lookup path. The tests move the
 * clock by hand to cross the time limit, and alter the server's answers to see what is dropped,
 * handed on or not remembered.
 */
#include "mail/finder/entity_info_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/device/correspondents.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using namespace test;
using namespace std::chrono_literals;
using testing::ElementsAre;

class EntityInfoCacheTest : public testing::Test, public Correspondents {
 protected:
  EmailInfoCacheItem Ask(const std::string& name) {
    return cache.EmailToEntityInfo(laptop.Ctx(), At(name));
  }

  EntityInfoCache cache{laptop.gctx()};
};

TEST_F(EntityInfoCacheTest, RemembersAnAnswerForFiveMinutesOrUntilEvicted) {
  EXPECT_EQ(Ask("bob").fetch_time, 0);
  clock.Advance(4min);
  cache.EvictIdleCacheEntries(laptop.Ctx());
  // At four minutes the entry is still fresh, so the eviction of idle entries must have left it
  // alone.
  EXPECT_NE(Ask("bob").fetch_time, 0);
  EXPECT_EQ(Ask("bob").response.uid().uid(), "bob");
  EXPECT_EQ(server.CallCount(kLookupPath), 1u);

  // Four minutes and one make exactly five, and an age equal to the limit no longer counts as
  // fresh.
  clock.Advance(1min);
  EXPECT_EQ(Ask("bob").fetch_time, 0);
  // The second address was never stored; evicting it must simply do nothing.
  cache.EvictFromCache({At("bob"), At("nobody")});
  EXPECT_EQ(Ask("bob").fetch_time, 0);
  EXPECT_EQ(server.CallCount(kLookupPath), 3u);
}

TEST_F(EntityInfoCacheTest, AnAnswerFetchedWhileTheClockRanAheadIsNotKeptOnceItIsSetRight) {
  const UtcTime now = clock.UTCnow();
  clock.SetUtc(now + 240h);
  Ask("bob");
  clock.SetUtc(now);
  // The entry now lies 240 hours in the future, so its age is negative and the server is asked
  // again.
  EXPECT_EQ(Ask("bob").fetch_time, 0);
  EXPECT_EQ(server.CallCount(kLookupPath), 2u);
  // Shows that the second fetch replaced the entry dated in the future, although that one has the
  // later time.
  EXPECT_NE(Ask("bob").fetch_time, 0);
  EXPECT_EQ(server.CallCount(kLookupPath), 2u);
}

TEST_F(EntityInfoCacheTest, AsksOnlyForWhatItLacksInLimitedBatches) {
  // Puts one address in the cache, so that 250 of the 251 below are missing.
  Ask("0");
  std::vector<NormalizedWmailAddress> addresses;
  for (int i = 0; i <= 250; ++i) addresses.push_back(At(std::to_string(i)));
  EXPECT_EQ(cache.EmailToEntityInfoBatch(laptop.Ctx(), addresses).size(), 251u);

  const auto requests = server.Requests<v1::GetEntityInfoViaEmailBatchRequest>(kLookupPath);
  // One request for the single lookup, then 1 to 200, then 201 to 250.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].emails_size(), 200);
  EXPECT_EQ(requests[2].emails(0), "201@example.com");
  EXPECT_THAT(requests[2].options(), ElementsAre("allow_e2ee_downgrade"));
}

TEST_F(EntityInfoCacheTest, WhatNobodyAskedAboutIsNeitherPassedOnNorRemembered) {
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kLookupPath, [](auto& response) {
    auto& results = *response.mutable_results();
    results["Carol@Example.com"] = results.at(At("bob").str());
  });
  EXPECT_THAT(cache.EmailToEntityInfoBatch(laptop.Ctx(), {At("bob")}),
              ElementsAre(testing::Key(At("bob"))));
  server.Behave();
  EXPECT_EQ(Ask("carol").response.uid().uid(), "");
  EXPECT_EQ(server.CallCount(kLookupPath), 2u);

  // An answer under Erin's address that speaks of Carol's is handed on, for the caller to refuse,
  // but it is not what Erin's address stands for.
  LieAbout("erin", [](auto& result) { result.mutable_response()->set_email(At("carol").str()); });
  EXPECT_EQ(Ask("erin").response.email(), At("carol").str());
  server.Behave();
  EXPECT_EQ(Ask("erin").response.email(), At("erin").str());
  // One call each for Bob and Carol and two for Erin, whose first answer was not stored.
  EXPECT_EQ(server.CallCount(kLookupPath), 4u);

  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(
      kLookupPath, [](auto& response) { response.mutable_results()->clear(); });
  EXPECT_THAT(
      [&] { Ask("dave"); },
      testing::Throws<std::out_of_range>(testing::Property(
          &std::exception::what, testing::HasSubstr("gave no answer for dave@example.com"))));
}

TEST_F(EntityInfoCacheTest, AnErrorConcernsOneAddressAndIsNotRemembered) {
  LieAbout("bob", [](auto& result) { result.mutable_error()->set_message("try later"); });
  const auto results = cache.EmailToEntityInfoBatch(laptop.Ctx(), {At("alice"), At("bob")});
  EXPECT_THAT(results.at(At("alice")), Succeeds());
  EXPECT_THAT(results.at(At("bob")), FailsWith(ErrorCode::kGeneric, "try later"));

  // Leaves neither an error nor a response. Had the earlier error been remembered, its message
  // would come back instead of this one.
  LieAbout("bob", [](auto& result) { result.Clear(); });
  EXPECT_THAT([&] { Ask("bob"); }, ThrowsError(ErrorCode::kGeneric, "empty info response"));
}

}  // namespace
}  // namespace orvane::wmail
