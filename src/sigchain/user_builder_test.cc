// An honest chain, read in all the ways in which it can arrive.

#include "sigchain/user_builder.h"

#include <gmock/gmock.h>

#include "core/proto_values.h"
#include "testing/chains/life_story.h"
#include "testing/chains/snapshot.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using user_sigchain::ShouldAllowRevoked;
using user_sigchain::ShouldAllowRotated;
using user_sigchain::State;

class UserBuilderTest : public ::testing::Test, protected LifeStory {
 protected:
  // Changes `state` in place. When it throws, the links applied before the bad one can still be
  // seen there.
  bool Update(State& state, const FetchedLinks& links,
              user_builder::ILinkObserver* observer = nullptr) {
    return user_builder::Builder::VerifyAndApplyChainUpdate(laptop.Ctx(), clock, state, links,
                                                            observer)
        .advanced;
  }

  // Reads from an empty state. With `is_self` left true the chain counts as the reader's own,
  // which makes device names compulsory.
  State Read(const FetchedLinks& links, bool is_self = true) {
    State state(chain.uid(), is_self);
    Update(state, links);
    return state;
  }

  FakeClock clock;
};

TEST_F(UserBuilderTest, FoldsTheStoryIntoDevicesAndKeys) {
  const State state = Read(chain.links());
  const auto entry = [&](const ChainDevice& device) {
    return state.find_device_by_id(device.id, ShouldAllowRevoked::kYes);
  };

  EXPECT_EQ(state.GetSeqno(), 13u);
  EXPECT_EQ(state.GetNumPUKs(), 7u);
  // Indexes start at 0 and seqnos at 1, so index 12 is link 13, the tail.
  EXPECT_EQ(state.Record().chain_state().tail_time().time(),
            chain.links()[12].untrusted_ctime().time());
  EXPECT_EQ(state.LockdownModeApprovalClass(), 1u);
  EXPECT_EQ(state.GetApprovalClassCount(), 2u);
  EXPECT_EQ(state.GetDivulgedKeyGenerations().generations(0).value(), 1u);

  EXPECT_EQ(entry(laptop).key_generation(), 2u);
  EXPECT_EQ(entry(laptop).previous_keys(0).signing().kid(),
            first_laptop_key.PublicSigningKey().to_string());
  // The key that link 5 brought belongs to the device that link 1 added: a rotation gives a device
  // a new key, not a new entry.
  EXPECT_EQ(state.Record().device_key_to_device().at(5), 1u);
  EXPECT_EQ(entry(phone).name().name(), "pocket");
  EXPECT_FALSE(entry(phone).active());
  // Index 10 is link 11, which revoked the phone.
  EXPECT_EQ(entry(phone).revoked_at().timestamp().time(),
            chain.links()[10].untrusted_ctime().time());
  // A class is numbered by a link: 1 for the backup and 13 for the tablet, the two classes counted
  // above.
  EXPECT_EQ(State::approval_class(entry(backup)), 1u);
  EXPECT_EQ(State::approval_class(entry(tablet)), 13u);
  EXPECT_FALSE(state.is_stable(ToProto(laptop.id)));
  EXPECT_TRUE(state.is_stable(ToProto(tablet.id)));
  EXPECT_TRUE(state.has_reviewed(ToProto(laptop.id), ToProto(backup.id)));
  EXPECT_FALSE(state.has_reviewed(ToProto(laptop.id), ToProto(tablet.id)));

  // The argument is the seqno of the device. The backup joined at link 7, after generation 4 had
  // come with link 5, yet it reaches back to generation 1. The tablet reaches none.
  EXPECT_EQ(state.GetEarliestAccessiblePUKGeneration(/*backup*/ 7), 1u);
  EXPECT_EQ(state.GetEarliestAccessiblePUKGeneration(/*tablet*/ 13), std::nullopt);
  EXPECT_EQ(state.GetPUKPublicHalf(4)->GetSeqno(), 5u);
  // Seven generations exist, so 8 is merely absent, while 0 can never be a generation and throws.
  EXPECT_EQ(state.GetPUKPublicHalf(8), std::nullopt);
  EXPECT_THAT([&] { state.GetPUKPublicHalf(0); },
              ThrowsError(ErrorCode::kGeneric, "Invalid generation=0"));
}

TEST_F(UserBuilderTest, ReachesTheSameStateWholeInPagesAndWithoutOmittableFields) {
  const State whole = Read(chain.links());
  EXPECT_EQ(whole.GetTailHash().hash(), chain.state().GetTailHash().hash());
  EXPECT_EQ(Snapshot(Read(WithoutOmittableFields(chain.links()))), Snapshot(whole));

  // The 13 links come as thirteen pages of 1, as four pages of 3 and one of 1, or as 5, 5 and 3.
  for (const int page_size : {1, 3, 5}) {
    State paged(chain.uid(), true);
    // Each page starts after the seqno reached so far. Once that is 13 the page is empty, the
    // update reports no progress and the loop ends.
    while (Update(paged,
                  WithoutOmittableFields(LinksAfter(chain.links(), paged.GetSeqno(), page_size)))) {
      // Storing and reloading between pages would expose anything that a later link needs but the
      // serialized form lacks.
      paged = State(paged.Serialize());
    }
    EXPECT_EQ(Snapshot(paged), Snapshot(whole)) << "pages of " << page_size;
  }
}

TEST_F(UserBuilderTest, AStoredStateStillKnowsRevokedAndRotatedKeys) {
  const State state(Read(chain.links()).Serialize());
  v1::KID old_key;
  old_key.set_kid(first_laptop_key.PublicSigningKey().to_string());
  const auto find_current = [&](const v1::KID& kid) {
    // The kid is captured by copy, because the returned lambda runs after the call that its
    // argument was passed to.
    return [&, kid] {
      state.find_device_by_signing_kid(kid, ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);
    };
  };

  // The same strict lookup fails in three distinct ways: for a replaced key, for a revoked device
  // and for a key the chain never had.
  EXPECT_THAT(find_current(old_key), ThrowsError(ErrorCode::kDeviceKeyRotated));
  EXPECT_THAT(find_current(phone.SigningKID()), ThrowsError(ErrorCode::kDeviceInactive));
  EXPECT_THAT(find_current(ChainDevice("stranger").SigningKID()),
              ThrowsError(ErrorCode::kDeviceNotFound));
  // Allowing rotated keys leads from the old key to its device, which is still the one added at
  // link 1.
  EXPECT_EQ(
      state.find_device_by_signing_kid(old_key, ShouldAllowRevoked::kNo, ShouldAllowRotated::kYes)
          .seqno()
          .seqno(),
      1u);
  EXPECT_EQ(state.latest_device().seqno().seqno(), 13u);
}

TEST_F(UserBuilderTest, OnlyOtherUsersChainsMayComeWithoutNames) {
  const State stranger_view = Read(WithoutPreimages(chain.links()), /*is_self=*/false);
  // Links are hashed over commitments, not over what they hide, so the tail hash is the same
  // without preimages.
  EXPECT_EQ(stranger_view.GetTailHash().hash(), chain.state().GetTailHash().hash());
  EXPECT_TRUE(stranger_view.MissingAnyDeviceNames());
  EXPECT_THAT(stranger_view.GetDivulgedKeyGenerations().generations(), IsEmpty());

  // The same links read as one's own chain are refused at the root link already.
  EXPECT_THAT([&] { Read(WithoutPreimages(chain.links())); },
              ThrowsError(ErrorCode::kInvalidSigchain,
                          "append_root: unspecified device name on my device"));
}

// The rotation at 4 divulges generation 1. Where its list is hidden, the state says that it may
// lack divulged generations, whether the rotation came in a whole read or in a later update, and
// the stored record keeps saying so. A read that brings the list, or links that commit to no list,
// say nothing of the kind.
TEST_F(UserBuilderTest, NotesARotationThatCameWithoutTheListItDivulges) {
  EXPECT_FALSE(Read(chain.links()).DivulgedListWithheld());
  // Links 1 to 3 stop just short of the rotation at 4.
  EXPECT_FALSE(Read(LinksAfter(chain.links(), 0, 3)).DivulgedListWithheld());
  FetchedLinks hidden = chain.links();
  // Index 3 is link 4. Only its list goes; the other preimages stay.
  hidden[3].mutable_preimages()->clear_divulged_seed_gens();

  State whole = Read(hidden);
  State updated = Read(LinksAfter(chain.links(), 0, 3));
  // The limit of 100 exceeds the ten links left, so 4 to 13 arrive in one update.
  Update(updated, LinksAfter(hidden, 3, 100));
  for (const State* state : {&whole, &updated}) {
    EXPECT_TRUE(state->DivulgedListWithheld());
    EXPECT_THAT(state->GetDivulgedKeyGenerations().generations(), IsEmpty());
    EXPECT_TRUE(State(state->Record().SerializeAsString()).DivulgedListWithheld());
  }
}

TEST_F(UserBuilderTest, EachKeyOpensExactlyItsGenerations) {
  const auto generations = [&](const DeviceKey& key) {
    return chain.LoadWith({key}).GetPUKWithSeedGenerations();
  };
  EXPECT_THAT(generations(laptop.key), ElementsAre(1, 2, 3, 4, 5, 6, 7));
  EXPECT_THAT(generations(backup.key), ElementsAre(1, 2, 3, 4, 5, 6, 7));
  // The laptop's rotation brought generation 4, so its replaced key stops at 3. The phone, once
  // revoked, gets nothing after 6.
  EXPECT_THAT(generations(first_laptop_key), ElementsAre(1, 2, 3));
  EXPECT_THAT(generations(phone.key), ElementsAre(1, 2, 3, 4, 5, 6));
  // A device need not reach back: this key opens 5 and neither 4 nor 6.
  EXPECT_THAT(generations(kiosk.key), ElementsAre(5));
  EXPECT_THAT(generations(tablet.key), IsEmpty());

  EXPECT_TRUE(chain.LoadWith({backup.key}).HasAccessiblePUKs(backup.id));
  const State outdated = chain.LoadWith({first_laptop_key});
  EXPECT_FALSE(outdated.HasAccessiblePUKs(laptop.id));
  // The laptop is entitled to every generation, but its old key opens only 1 to 3, so the first
  // one lacking is named.
  EXPECT_THAT([&] { outdated.GetAccessiblePUKs(laptop.id, ShouldAllowRevoked::kNo); },
              ThrowsError(ErrorCode::kTransient, "missing PUK gen=4"));
}

TEST_F(UserBuilderTest, RepeatedLinksAreNoProgress) {
  State state = Read(LinksAfter(chain.links(), 0, 3));
  FetchedLinks repeats;
  // Index 2 is link 3, the state's tail, so all five copies are already applied.
  for (int i = 0; i < 5; ++i) *repeats.Add() = chain.links()[2];
  clock.Advance(std::chrono::minutes(1));

  EXPECT_FALSE(Update(state, repeats));
  // The clock moved on a minute after the first read, so this shows that an update without
  // progress still renews the time of caching.
  EXPECT_EQ(state.Record().chain_state().cached_at().time(), ToUnixNanos(clock.UTCnow()));

  // A cleared seqno reads as 0. Although that is below the tail at 3, the link is refused rather
  // than passed over as a repeat.
  repeats[0].mutable_outer()->clear_seqno();
  EXPECT_THAT([&] { Update(state, repeats); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kInvalidChainValue,
                          "Invalid seqno for first link in USER chain: 0"));
}

TEST_F(UserBuilderTest, TheObserverHearsOfEachNewLinkUpToABadOne) {
  struct Observer : user_builder::ILinkObserver {
    void ObserveLink(const ContextPtr&, const v1::LinkGeneric&, const State& state) override {
      // Records the seqno of the state, not of the link, which shows that the link was applied
      // before the observer heard of it.
      seqnos.push_back(state.GetSeqno());
    }
    std::vector<uint64_t> seqnos;
  } observer;
  State state = Read(LinksAfter(chain.links(), 0, 2));
  FetchedLinks links = chain.links();
  // Index 4 is link 5, which cannot be verified without its signatures.
  links[4].clear_link_signatures();

  EXPECT_THAT([&] { Update(state, links, &observer); }, ThrowsError(ErrorCode::kInvalidSigchain));
  // Links 1 and 2 were in the state already and 5 is refused, so only 3 and 4 are heard of, and
  // both stay applied.
  EXPECT_THAT(observer.seqnos, ElementsAre(3, 4));
  EXPECT_EQ(state.GetSeqno(), 4u);
}

TEST_F(UserBuilderTest, StepsOverAnUnknownLinkThatAllowsIt) {
  // The unknown link becomes 14 and the rename 15. Reaching 15 shows that the unknown link took
  // its place in the chain and that a known one can follow it.
  chain.Append(UnknownLink(chain.state(), /*ignore_if_unsupported=*/true, /*time=*/14));
  chain.Rename(laptop, "desk");

  EXPECT_EQ(Read(WithoutOmittableFields(chain.links())).GetSeqno(), 15u);
}

}  // namespace
}  // namespace orvane::test
