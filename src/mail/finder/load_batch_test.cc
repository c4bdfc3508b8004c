#include "mail/finder/load_batch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/runtime/allocations.h"

namespace orvane::wmail {
namespace {

using test::ThreadAllocations;

// The key server's answer for an address may name one user under any number of addresses, as the
// delegates of a shared mailbox, and the items of a batch any number of that user's devices: each
// request for that user tightens the one that the batch holds.
size_t AllocationsToMerge(size_t requests) {
  BatchLoadUserArgs batch;
  const UserID ann("ann");
  const size_t before = ThreadAllocations();
  for (size_t i = 0; i < requests; ++i) {
    const std::string name = std::to_string(i);
    AddOrTighten(batch, LoadUserArg(ann, NormalizedWmailAddress(name + "@example.com"),
                                    KeyFindOptions().AddNeedSigningID(OVDeviceID(name))));
  }
  const size_t made = ThreadAllocations() - before;
  EXPECT_EQ(batch.at(ann).GetRequiredEmails().size(), requests);
  EXPECT_EQ(batch.at(ann).NeedSigningIDs().size(), requests);
  return made;
}

TEST(AddOrTighten, EachRequestCostsTheSameHoweverManyCameBeforeForTheUser) {
  const size_t few = AllocationsToMerge(100);
  const size_t many = AllocationsToMerge(1000);
  // About ten if each request costs what it holds; about a hundred if each copies those before it.
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), 15)
      << few << " allocations for 100 requests, " << many << " for 1000";
}

}  // namespace
}  // namespace orvane::wmail
