// Opening one manifest answers with the only session of its batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mail/service/manifest_batch.h"
#include "testing/runtime/errors.h"

namespace orvane::wmail {
namespace {

using test::FailsWith;

// The batch answers every request, so nothing that it is given can make it answer none; the step
// from its answer to that of the single request is where a broken batch would be read past its end.
TEST(OnlySessionTest, AnEmptyBatchIsAnErrorAndNotARead) {
  EXPECT_THAT(OnlySession(DecrypterSessionBatch{}),
              FailsWith(ErrorCode::kGeneric, "no decryption output"));

  const ErrorOrResult<uint64_t, OnOpenDecrypterSessionV2Error> one =
      OnlySession(DecrypterSessionBatch{uint64_t{7}});
  ASSERT_FALSE(one.IsError());
  EXPECT_EQ(one.GetResult(), 7u);
}

}  // namespace
}  // namespace orvane::wmail
