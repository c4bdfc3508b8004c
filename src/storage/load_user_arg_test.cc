/*
 * Checks requests and batches through their public interface: what the key finder's options carry
 * over, what a meeting token adds, how repeated links and duplicate users are treated, and how the
 * cost of a request grows. The cost test compares the allocations for two sizes instead of fixing
 * a number, so it does not depend on what a single device costs.
 */
#include "storage/load_user_arg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/client/meeting_message.pb.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ThreadAllocations;
using testing::ElementsAre;
using testing::Property;

TEST(LoadUserArg, CarriesTheKeyFindersOptions) {
  const auto options = KeyFindOptions()
                           .SetFreshness(7s)
                           .SetAccessToken("token")
                           .SetNeedKeyGeneration(3)
                           .SetSoftKeyGenerationFailures(true)
                           .SetAccountIDHint("account")
                           .AddNeedSigningID(OVDeviceID("device"));
  // The capital A matters: the lists checked below must hold the normalized, lower-case address.
  const LoadUserArg arg(UserID("ann"), NormalizedWmailAddress("Ann@example.com"), options);

  EXPECT_EQ(arg.Freshness(), 7s);
  EXPECT_EQ(arg.GetSigchainToken().type(), v1::SigchainToken::EMAIL_RECIPIENT_TOKEN);
  EXPECT_EQ(arg.GetSigchainToken().token(), "token");
  EXPECT_EQ(arg.NeedKeyGeneration(), 3);
  EXPECT_TRUE(arg.SoftKeyGenerationFailures());
  EXPECT_EQ(arg.AccountIDHint(), "account");
  EXPECT_THAT(arg.NeedSigningIDs(), ElementsAre(OVDeviceID("device")));
  EXPECT_THAT(arg.GetEmailsToLoad(), ElementsAre("ann@example.com"));
  EXPECT_THAT(arg.GetRequiredEmails(), ElementsAre("ann@example.com"));
  // No option asked for the account chain. It is implied by the fingerprint, which the constructor
  // requests.
  EXPECT_TRUE(arg.NeedAccountImplied());
  EXPECT_TRUE(arg.NeedEmailImplied());

  // The copy keeps the email flag and changes only the uid, so the uid alone makes the answer
  // false.
  EXPECT_FALSE(LoadUserArg(arg).SetUID(UserID("hv-vuid:admin")).NeedEmailImplied());
  EXPECT_FALSE(LoadUserArg(UserID("ann"), KeyFindOptions()).HasSigchainToken());
}

// A batch of mail or labels names any devices of a signer that its items like, and the signer's
// load asks the chain for each.
size_t AllocationsToAskFor(size_t devices) {
  KeyFindOptions options;
  for (size_t i = 0; i < devices; ++i) options.AddNeedSigningID(OVDeviceID(std::to_string(i)));
  // Counting starts once the options are built and stops before NeedSigningIDs() allocates its
  // result, so only the request's construction is measured.
  const size_t before = ThreadAllocations();
  const LoadUserArg arg(UserID("ann"), options);
  const size_t made = ThreadAllocations() - before;
  // Makes sure that a low count does not come from devices that were lost.
  EXPECT_EQ(arg.NeedSigningIDs().size(), devices);
  return made;
}

TEST(LoadUserArg, EachDeviceAskedForCostsTheSameHoweverManyCameBefore) {
  const size_t few = AllocationsToAskFor(100);
  // A fixed cost only pulls the ratio below ten. With 20 allocations at the start and 2 per
  // device, the counts would be 220 and 2020, a ratio of about 9.2.
  const size_t many = AllocationsToAskFor(1000);
  // About ten if each device costs what it holds; about a hundred if each copies those before it.
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), 15)
      << few << " allocations for 100 devices, " << many << " for 1000";
}

TEST(LoadUserArg, AMeetingTokenAsksForWhatIsShownAndWithdrawsNothing) {
  client::IdentitySharingToken ist;
  ist.set_auth_token("\x01\xab");
  LoadUserArg arg = LoadUserArg(UserID("ann")).SetMeetingIST(ist);
  EXPECT_EQ(arg.GetSigchainToken().type(), v1::SigchainToken::MEETING_TOKEN);
  EXPECT_EQ(arg.GetSigchainToken().token(), "01ab");
  // This token shows nothing yet, so it must not switch on the email flag.
  EXPECT_FALSE(arg.NeedEmail());

  ist.mutable_id_visibility()->mutable_identifier()->set_email(true);
  EXPECT_TRUE(arg.SetMeetingIST(ist).NeedEmail());
  EXPECT_TRUE(arg.GetIdentityVisibility().identifier().email());
  // An empty token replaces the visibility, yet the flag set by the token before it stays.
  EXPECT_TRUE(arg.SetMeetingIST({}).NeedEmail());
}

TEST(LoadUserArg, ListsEachTailOnceInTheOrderGiven) {
  LoadUserArg arg(UserID("ann"));
  // The order tells the outcomes apart: sorting the tails, or keeping the last of each, would give
  // a, b instead of b, a.
  for (const char* hash : {"b", "a", "b"}) {
    v1::LinkHash tail;
    tail.set_hash(hash);
    arg.AddNeedTail(tail);
  }
  EXPECT_THAT(arg.NeedTails(),
              ElementsAre(Property(&v1::LinkHash::hash, "b"), Property(&v1::LinkHash::hash, "a")));
}

TEST(BatchLoadUserArgs, HoldsOneRequestPerUserInOrder) {
  // Given out of order, so that finding ann first below shows the order by id.
  BatchLoadUserArgs batch{LoadUserArg(UserID("bob")), LoadUserArg(UserID("ann"))};
  const auto refused = [](const char* text) {
    return test::ThrowsError(ErrorCode::kGeneric, ExtCode::kInvalidLoadUserArg, text);
  };
  // The refused request has a freshness of zero. The 48 hours read below prove that the first
  // request for bob was not overwritten.
  EXPECT_THAT([&] { batch.Add(LoadUserArg(UserID("bob")).SetForceLatest()); },
              refused("duplicate user ID in batch args: bob"));
  EXPECT_THAT([&] { batch.Add(LoadUserArg(UserID())); }, refused("must specify a uid"));

  EXPECT_EQ(batch.at(UserID("bob")).Freshness(), 48h);
  EXPECT_EQ(batch.size(), 2);
  EXPECT_EQ(batch.begin()->first, UserID("ann"));
}

}  // namespace
}  // namespace orvane
