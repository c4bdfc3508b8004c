// The tables that the lookups of a batch keep.

#include "mail/service/lookups.h"

#include <gtest/gtest.h>

#include "core/str_cat.h"
#include "testing/support/buckets.h"

namespace orvane::wmail {
namespace {

using namespace test;

// Whoever writes an item names its reader's id and a generation that the reader may lack, so each
// reader of a batch can be one whose lookup failed for a generation, under an id picked to share a
// bucket of the unkeyed hash with all the others.
TEST(ReaderKeysTest, IdsChosenToShareABucketDoNot) {
  using GenerationErrors = decltype(ReaderKeys::generation_errors);
  constexpr size_t kIds = 300;
  const auto candidate = [](size_t i) { return StrCat("reader", i); };
  const size_t buckets = BucketsAfter<GenerationErrors>(kIds, candidate);
  ReaderKeys keys;
  for (const std::string& id : KeysSharingABucket<std::string>(kIds, buckets, candidate)) {
    keys.generation_errors.emplace(id, ErrorDesc(ErrorCode::kGeneric, "no such generation"));
  }
  ASSERT_EQ(keys.generation_errors.bucket_count(), buckets);
  EXPECT_LT(LongestBucket(keys.generation_errors), kLongestBucketByChance);
}

}  // namespace
}  // namespace orvane::wmail
