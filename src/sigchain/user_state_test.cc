// The rules of rotation, lockdown and escrow.

#include "sigchain/user_state.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/proto_values.h"
#include "core/str_cat.h"
#include "crypto/woof_hasher.h"
#include "keys/escrow_box.h"
#include "sigchain/link_rules.h"
#include "sigchain/link_types.h"
#include "sigchain/puk_boxer.h"
#include "sigchain/spare_slots.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/errors.h"
#include "testing/support/buckets.h"

namespace orvane::test {
namespace {

namespace maker = user_sigchain_maker;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Property;
using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

auto Refused(const std::string& text) { return ThrowsError(ErrorCode::kInvalidSigchain, text); }

// Two devices that have approved each other, and two generations.
class UserStateTest : public ::testing::Test {
 protected:
  UserStateTest() {
    chain.Root(laptop);
    chain.Add(phone);
    chain.Approve(laptop);
  }

  bool RotationPending() const { return chain.state().Record().needs_puk_rotation(); }
  std::set<uint32_t> GenerationsOf(const DeviceKey& key) const {
    return chain.LoadWith({key}).GetPUKWithSeedGenerations();
  }

  UserChain chain{"ada"};
  ChainDevice laptop{"laptop"}, phone{"phone"}, tablet{"tablet"};
};

TEST_F(UserStateTest, ARevocationByTheServerLeavesARotationPending) {
  chain.Append(ServerRevokeLink(chain.state(), {phone.id}, /*time=*/1));
  EXPECT_TRUE(RotationPending());
  chain.Rename(laptop, "desk");
  EXPECT_TRUE(RotationPending());

  chain.RotatePUK(laptop);
  EXPECT_FALSE(RotationPending());
  EXPECT_THAT(GenerationsOf(phone.key), ElementsAre(1, 2));
}

// The server may add signatures to the links that it makes itself. Nobody's key is required on such
// a link, so they prove nothing, and the link that it resends with them is the same link.
TEST_F(UserStateTest, SignaturesAddedToARevocationOfTheServersLeaveTheLinkAsItWas) {
  const v1::LinkGeneric bare = ServerRevokeLink(chain.state(), {phone.id}, /*time=*/1);
  v1::LinkGeneric resent = bare;
  v1::LinkSignature& added = *resent.mutable_link_signatures()->add_signatures();
  added.mutable_sig_type()->set_value(static_cast<int64_t>(SigType::ESCROW_ADMIN));
  added.mutable_sig()->set_sig(std::string(64, 'x'));

  State first = chain.state(), again = chain.state();
  user_builder::Builder::append_link_internal(first, bare);
  user_builder::Builder::append_link_internal(again, resent);
  EXPECT_EQ(again.GetTailHash().hash(), first.GetTailHash().hash());
}

// For each generation, whether a device revoked since it was made could hold it. Links that need
// no new generation leave the answer as it was, and later approvals, which move revoked devices
// into the approver's class, do not widen it. A record stored and read again gives the answer
// that verifying the chain gives, and one stored before revocations were dated says so.
TEST_F(UserStateTest, KnowsWhichGenerationsARevokedDeviceMayHold) {
  const auto server_revokes = [&](const ChainDevice& device) {
    chain.Append(ServerRevokeLink(chain.state(), {device.id}, /*time=*/1));
  };
  const ChainDevice desk("desk");
  const struct {
    std::string_view story;
    std::function<void()> tell;
    std::vector<bool> held;
  } stories[] = {
      {"no revocation", [] {}, {false, false}},
      {"the server revokes a reader", [&] { server_revokes(phone); }, {true, true}},
      {"a rotation follows",
       [&] {
         server_revokes(phone);
         chain.RotatePUK(laptop);
       },
       {true, true, false}},
      {"the laptop revokes it with a new key",
       [&] { chain.Revoke(laptop, {phone.id}); },
       {true, true, false}},
      {"in lockdown a device that the server adds clears the pending flag",
       [&] {
         chain.SetLockdown(laptop, true);
         server_revokes(phone);
         chain.Add(tablet);
         EXPECT_FALSE(RotationPending());
       },
       {true, true}},
      {"a device that lockdown kept out is revoked, and later merged into the readers' class",
       [&] {
         chain.SetLockdown(laptop, true);
         chain.Add(tablet);
         server_revokes(tablet);
         chain.Add(desk);
         chain.Approve(laptop);
       },
       {false, false}},
      {"in lockdown a device revokes itself with a key of its own, then the server adds one",
       [&] {
         chain.SetLockdown(laptop, true);
         const maker::LinkAuthor self{chain.uid(), phone.id};
         chain.Append(
             ToFetchedLink(maker::device_revoke(self, chain.state(), phone.key, {ToProto(phone.id)},
                                                UserKeyAdvertisements{PUK(3, false)}, {}),
                           1));
         chain.Add(tablet);
         EXPECT_FALSE(RotationPending());
       },
       {true, true, true}},
      {"a device that never saw the older generations, merged after its revocation",
       [&] {
         chain.Add(tablet);
         server_revokes(tablet);
         chain.Add(desk);
         chain.Approve(laptop);
       },
       {false, false, true, false}},
  };
  const UserChain start = chain;
  const auto answers = [](const State& state) {
    std::vector<bool> held;
    for (uint32_t generation = 1; generation <= state.GetNumPUKs(); ++generation) {
      held.push_back(state.MayBeHeldByRevokedDevice(generation));
    }
    return held;
  };
  for (const auto& [story, tell, held] : stories) {
    SCOPED_TRACE(story);
    chain = start;
    tell();
    EXPECT_EQ(answers(chain.state()), held);
    EXPECT_EQ(answers(chain.LoadWith({laptop.key})), held);
    EXPECT_EQ(answers(State(chain.state().Serialize())), held);
    EXPECT_TRUE(chain.state().RevocationsDated());

    client::UserChainState undated = chain.state().Record();
    bool revoked = false;
    for (auto& [seqno, device] : *undated.mutable_devices()) {
      revoked |= !device.active();
      device.clear_revoked_seqno();
      device.clear_readable_since();
    }
    const State old(undated);
    EXPECT_EQ(old.RevocationsDated(), !revoked);
    EXPECT_EQ(answers(old), std::vector<bool>(held.size(), false));
  }
  EXPECT_THAT([&] { chain.state().MayBeHeldByRevokedDevice(5); },
              ThrowsError(ErrorCode::kGeneric, "Invalid generation=5"));
}

TEST_F(UserStateTest, AKeyFromADeviceThatRevokesItselfIsNotEnough) {
  const UserKeyAdvertisements next{PUK(3, false)};
  const maker::LinkAuthor self{chain.uid(), phone.id};
  EXPECT_THAT(
      [&] { maker::device_approve(self, chain.state(), phone.key, {ToProto(phone.id)}, next, {}); },
      Refused("should not have the latest PUK"));

  chain.Append(ToFetchedLink(
      maker::device_revoke(self, chain.state(), phone.key, {ToProto(phone.id)}, next, {}), 1));
  EXPECT_EQ(chain.state().GetNumPUKs(), 3u);
  EXPECT_TRUE(RotationPending());

  // With the last device gone there is nobody to rotate for.
  chain.Revoke(laptop, {laptop.id});
  EXPECT_FALSE(RotationPending());
  EXPECT_EQ(chain.state().GetApprovalClassCount(), 0u);
}

TEST_F(UserStateTest, AnApprovalSharesOnlyWhatTheApproverCanRead) {
  const ChainDevice desk("desk");
  chain.Add(tablet);
  chain.Add(desk);
  chain.Approve(tablet);

  EXPECT_THAT(GenerationsOf(desk.key), ElementsAre(3, 4));
  EXPECT_EQ(chain.state().approval_class(ToProto(desk.id)), 4u);
  EXPECT_EQ(chain.state().GetEarliestAccessiblePUK(/*desk*/ 5)->Generation(), 3u);
  EXPECT_FALSE(chain.state().has_reviewed(ToProto(laptop.id), ToProto(desk.id)));
}

TEST_F(UserStateTest, LockdownKeepsKeysFromNewDevicesUntilTheyAreApproved) {
  EXPECT_THAT([&] { chain.SetLockdown(laptop, false); }, Refused("to the state it was already in"));
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  chain.RotateDevice(tablet);
  EXPECT_EQ(chain.state().GetNumPUKs(), 2u);
  EXPECT_THAT(GenerationsOf(tablet.key), IsEmpty());

  EXPECT_THAT([&] { chain.SetLockdown(tablet, false); },
              Refused("some devices are still unapproved"));
  EXPECT_THAT([&] { chain.Approve(tablet); },
              Refused("from a device which has not yet been approved"));
  EXPECT_THAT([&] { chain.AddAndApprove(tablet, ChainDevice("friend")); },
              Refused("must be approved before"));
  EXPECT_THAT([&] { chain.RotatePUK(tablet); }, Refused("should not have the latest PUK"));

  // An outsider may revoke, but the key that follows must come from inside.
  chain.Revoke(tablet, {phone.id});
  EXPECT_TRUE(RotationPending());

  chain.Approve(laptop);
  chain.RotatePUK(tablet);
  EXPECT_THAT(GenerationsOf(tablet.key), ElementsAre(1, 2, 3));
  chain.SetLockdown(tablet, false);
  EXPECT_FALSE(chain.state().IsLockdownEnabled());
}

TEST_F(UserStateTest, ADeviceThatLockdownDoesNotAdmitCannotEndIt) {
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  chain.Append(ServerRevokeLink(chain.state(), {laptop.id, phone.id}, /*time=*/1));
  ASSERT_EQ(chain.state().GetApprovalClassCount(), 1u);

  EXPECT_THAT([&] { chain.SetLockdown(tablet, false); },
              Refused("disables it from a device which has not yet been approved"));
  EXPECT_TRUE(chain.state().IsLockdownEnabled());
  EXPECT_THAT([&] { chain.RotatePUK(tablet); }, Refused("should not have the latest PUK"));
}

// A device that the server adds brings a generation that it boxes for nobody, and nobody can pass
// it on. A device still hands on those it holds: once it has approved what the server did, its own
// rotated key and a device that it adds and approves get every other generation.
TEST_F(UserStateTest, AGenerationBoxedForNobodyIsLeftOutOfWhatADeviceHandsOn) {
  const ChainDevice added("server desktop");
  chain.Append(SelfAddedDeviceLink(chain.state(), added));
  chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
  const uint32_t lacking = chain.state().GetNumPUKs();
  ASSERT_FALSE(chain.state().GetPUKWithSeed(lacking));

  chain.Approve(laptop);
  chain.RotateDevice(laptop);
  chain.AddAndApprove(laptop, tablet);
  std::set<uint32_t> held;
  for (uint32_t generation = 1; generation <= chain.state().GetNumPUKs(); ++generation) {
    if (generation != lacking) held.insert(generation);
  }
  EXPECT_EQ(GenerationsOf(laptop.key), held);
  EXPECT_EQ(GenerationsOf(tablet.key), held);
}

// A generation that a device of the user's made was boxed for every device entitled to it, so the
// laptop lacking it means that its box has not come yet. Until it comes, nothing that the laptop
// would hand on goes out without it: an approval, its own new key, a device that it adds and
// approves. The phone's rotation is such a generation, and so is the key that the tablet brought
// when it added itself, once the laptop has approved the tablet. The generation that the server
// boxed for nobody, through a device that nobody reviewed, is still left out.
TEST_F(UserStateTest, AGenerationWhoseBoxHasNotComeHoldsBackWhatADeviceHandsOn) {
  chain.RotatePUK(phone);
  const uint32_t phones = chain.state().GetNumPUKs();
  const ChainDevice added("server desktop");
  chain.Append(SelfAddedDeviceLink(chain.state(), added));
  chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
  const uint32_t nobodys = chain.state().GetNumPUKs();
  chain.Add(tablet);
  const uint32_t tablets = chain.state().GetNumPUKs();
  chain.Approve(laptop);
  const ChainDevice pad("pad");
  chain.Add(pad);  // awaits the laptop's approval

  // The laptop's view of the chain without its box of `withheld`, if any.
  const auto laptop_view = [&](std::optional<uint32_t> withheld) {
    State state(chain.uid(), /*is_self=*/true);
    for (const v1::LinkGeneric& link : chain.links()) {
      user_builder::Builder::append_link_internal(state, link);
    }
    for (const v1::UserKeyBox& box : chain.boxes()) {
      if (box.has_ad() && withheld == box.ad().g().value()) continue;
      const auto seed = state.unbox_puk_seed({laptop.key}, box);
      if (!seed.IsError()) state.save_puk_seed(seed.GetResult()).GetResultOrRethrow();
    }
    return state;
  };
  const DeviceKey new_key = DeviceKey::KeyGen(false);
  const std::map<std::string, std::function<PUKBoxer::Boxes(const State&)>> hand_ons = {
      {"approval",
       [&](const State& state) {
         return PUKBoxer::device_approve(state, laptop.id, laptop.key, {}, {});
       }},
      {"device rotation",
       [&](const State& state) {
         return PUKBoxer(laptop.id).device_rotate(state, PUK(state.GetNextPUKGeneration(), false),
                                                  new_key);
       }},
      {"add and approve",
       [&](const State& state) {
         return PUKBoxer(laptop.id).device_add_and_approve(laptop.Ctx(), state, new_key, {}, {});
       }},
  };

  const State whole = laptop_view({});
  EXPECT_FALSE(whole.GetPUKWithSeed(nobodys));
  for (const auto& [name, hand_on] : hand_ons) {
    for (const uint32_t withheld : {phones, tablets}) {
      EXPECT_THAT(
          [&] { hand_on(laptop_view(withheld)); },
          ThrowsError(ErrorCode::kTransient, StrCat("missing PUK gen=", withheld,
                                                    ", which this device should have been sent")))
          << name;
    }
    std::set<uint32_t> handed;
    const PUKBoxer::Boxes boxes = hand_on(whole);
    for (const v1::UserKeyBox& box : boxes.boxes()) handed.insert(box.ad().g().value());
    EXPECT_TRUE(handed.contains(phones) && handed.contains(tablets)) << name;
    EXPECT_FALSE(handed.contains(nobodys)) << name;
  }
}

// The desk approved the handset, which then made a generation and boxed it for the desk; the
// handset is lost and the desk revokes it. The server keeps that box from the desk: an approval of
// the pad must not go out without the generation, which the pad could then never read. Once the
// box comes, the approval hands on every generation from before the pad's own, that one too.
TEST_F(UserStateTest, AGenerationThatAnApprovedDeviceMadeBeforeItWasLostHoldsBackAnApproval) {
  UserChain user("cy");
  user.UsePostQuantumKeys(false);
  const ChainDevice desk("desk", DeviceType::DESKTOP, false),
      handset("handset", DeviceType::PHONE, false), pad("pad", DeviceType::TABLET, false);
  user.Root(desk);
  user.Add(handset);
  user.Approve(desk);
  user.RotatePUK(handset);
  const uint32_t made = user.state().GetNumPUKs();
  user.Revoke(desk, {handset.id});
  user.Add(pad);  // awaits the desk's approval
  const State view = user.LoadWith({desk.key}, made);
  ASSERT_FALSE(view.GetPUKWithSeed(made));

  EXPECT_THAT(
      [&] { PUKBoxer::device_approve(view, desk.id, desk.key, {}, {}); },
      ThrowsError(ErrorCode::kTransient,
                  StrCat("missing PUK gen=", made, ", which this device should have been sent")))
      << "the approval hands the pad less than the desk was given";

  const State whole = user.LoadWith({desk.key});
  std::set<uint32_t> handed, held;
  const PUKBoxer::Boxes boxes = PUKBoxer::device_approve(whole, desk.id, desk.key, {}, {});
  for (const v1::UserKeyBox& box : boxes.boxes()) handed.insert(box.ad().g().value());
  for (uint32_t generation = 1; generation < whole.GetNumPUKs(); ++generation)
    held.insert(generation);
  EXPECT_EQ(handed, held);
}

// Whether a generation whose maker is revoked now is owed to a device: where the device's own side
// vouched for the maker, it was the user's when it made the key. Where the maker's standing rests
// on its own approval of the device, or on a device that has that standing, or where it was taken
// in already revoked, the server could have made it: the key is not owed. A record stored before
// vouchers were kept answers as it did, by the maker being active.
TEST_F(UserStateTest, AKeyOfARevokedMakerIsOwedOnlyWhereTheDevicesOwnSideVouchedForIt) {
  const ChainDevice desk("desk"), planted("planted"), laptop("laptop"), handset("handset"),
      pad("pad"), other("other");
  // The generation that `maker` makes.
  const auto new_key = [](UserChain& user, const ChainDevice& maker) {
    user.RotatePUK(maker);
    return user.state().GetNumPUKs();
  };
  struct Asked {
    const ChainDevice* device;
    uint32_t generation;
  };
  const struct {
    std::string_view story;
    std::function<Asked(UserChain&)> tell;
    bool owed;
  } stories[] = {
      {"the key of the device that added and approved this one",
       [&](UserChain& user) {
         user.Root(desk);
         user.AddAndApprove(desk, pad);
         const uint32_t made = new_key(user, desk);
         user.Revoke(pad, {desk.id});
         return Asked{&pad, made};
       },
       true},
      {"a key of a device approved by one that this device approved",
       [&](UserChain& user) {
         user.Root(desk);
         user.Add(laptop);
         user.Approve(desk);
         user.Add(handset);
         user.Approve(laptop);
         const uint32_t made = new_key(user, handset);
         user.Revoke(desk, {handset.id});
         return Asked{&desk, made};
       },
       true},
      {"the key of the device that approved this one",
       [&](UserChain& user) {
         user.Root(planted);
         user.Add(pad);
         user.Approve(planted);
         const uint32_t made = new_key(user, planted);
         user.Revoke(pad, {planted.id});
         return Asked{&pad, made};
       },
       false},
      {"a key of a device approved by the device that approved this one",
       [&](UserChain& user) {
         user.Root(planted);
         user.Add(pad);
         user.Approve(planted);
         user.Add(other);
         user.Approve(planted);
         const uint32_t made = new_key(user, other);
         user.Revoke(pad, {planted.id, other.id});
         return Asked{&pad, made};
       },
       false},
      {"the key of a device revoked by the approval that took it in",
       [&](UserChain& user) {
         user.Root(desk);
         user.Add(other);
         const uint32_t made = user.state().GetNumPUKs();
         user.Approve(desk, {other.id});
         return Asked{&desk, made};
       },
       false},
  };
  for (const auto& story : stories) {
    SCOPED_TRACE(story.story);
    UserChain user("eve");
    const Asked asked = story.tell(user);
    const State& state = user.state();
    const auto owed = [&](const State& by) {
      return by.IsOwedPUK(by.find_device_by_id(asked.device->id, ShouldAllowRevoked::kNo),
                          asked.generation);
    };
    EXPECT_EQ(owed(state), story.owed);
    client::UserChainState older = state.Record();
    older.clear_vouchers_kept();
    EXPECT_FALSE(owed(State(older)));
  }
}

// A post-quantum generation is boxed for no device without a post-quantum key. The phone had none
// when the desk made one, and has one since its rotation: that generation never came, and holds
// back nothing that the phone hands on. The tablet had one, and rotated since: it is owed it still.
TEST_F(UserStateTest, APostQuantumGenerationIsOwedByTheKeyTheDeviceHadWhenItWasMade) {
  UserChain user("fay");
  ChainDevice desk("desk", DeviceType::DESKTOP, true), phone("phone", DeviceType::PHONE, false),
      tablet("tablet", DeviceType::TABLET, true);
  user.Root(desk);
  user.Add(phone);
  user.Add(tablet);
  user.Approve(desk);
  user.UsePostQuantumKeys(true);
  user.RotatePUK(desk);
  const uint32_t made = user.state().GetNumPUKs();
  user.RotateDeviceWithPQ(phone, true);
  user.RotateDeviceWithPQ(tablet, true);

  // This chain's own rotation of the phone hands on every seed the chain holds; the phone's own
  // would have none of that generation to give.
  const State phones = user.LoadWith({phone.key}, made);
  std::vector<PUK> handed;
  EXPECT_NO_THROW(handed = phones.GetPUKsToHandOn(phone.id));
  EXPECT_THAT(handed, Not(Contains(Property(&PUK::Generation, made))));
  EXPECT_THAT([&] { user.LoadWith({tablet.key}, made).GetPUKsToHandOn(tablet.id); },
              ThrowsError(ErrorCode::kTransient, StrCat("missing PUK gen=", made)));
}

// The desk makes a post-quantum generation; the tablet joins later, and takes a new key before the
// desk approves it (the generations since are classical). The approval hands that generation on by
// the key that the tablet has then: where that key has no post-quantum part the generation never
// comes, and holds back nothing that the tablet hands on; where it has one, the box is owed, and
// its lack holds back what the tablet hands on. So too where the phone, which joined after the
// generation too, approved the tablet before the rotation, and the desk approved the phone after.
TEST_F(UserStateTest, APostQuantumGenerationHandedOnByAnApprovalIsOwedByTheKeyAtTheApproval) {
  for (const bool through_phone : {false, true}) {
    for (const bool pq_after : {false, true}) {
      SCOPED_TRACE(StrCat(pq_after ? "to a post-quantum key" : "to a classical key",
                          through_phone ? ", approved by the phone first" : ""));
      UserChain user("hal");
      ChainDevice desk("desk", DeviceType::DESKTOP, true), phone("phone", DeviceType::PHONE, true),
          tablet("tablet", DeviceType::TABLET, !pq_after);
      user.Root(desk);
      user.UsePostQuantumKeys(true);
      user.RotatePUK(desk);
      const uint32_t made = user.state().GetNumPUKs();
      user.UsePostQuantumKeys(false);
      if (through_phone) user.Add(phone);
      user.Add(tablet);
      if (through_phone) user.Approve(phone);
      user.RotateDeviceWithPQ(tablet, pq_after);
      user.Approve(desk);

      ASSERT_EQ(user.LoadWith({tablet.key}).GetPUKWithSeed(made).has_value(), pq_after)
          << "the approval boxes the generation for the tablet's key as it stands";
      const State tablets = user.LoadWith({tablet.key}, made);
      if (pq_after) {
        EXPECT_THAT([&] { tablets.GetPUKsToHandOn(tablet.id); },
                    ThrowsError(ErrorCode::kTransient, StrCat("missing PUK gen=", made)))
            << "the tablet hands on less than the desk gave it";
      } else {
        EXPECT_NO_THROW(tablets.GetPUKsToHandOn(tablet.id))
            << "held back by a box that never comes";
      }
    }
  }
}

// The desk makes a post-quantum generation; the phone, whose key is classical, joins after it and
// the desk approves it: the phone was boxed no such generation, and owes none. The tablet, whose
// key is post-quantum, then comes in through the phone, which approves it or adds and approves it.
// The phone hands on what it holds, so the tablet never gets that generation either: nobody could
// box it for the tablet, and its lack must hold back nothing that the tablet hands on.
TEST_F(UserStateTest, AGenerationThatTheApproverNeverHadHoldsBackNothingTheApprovedHandsOn) {
  for (const bool adds : {false, true}) {
    SCOPED_TRACE(adds ? "added and approved by the phone" : "approved by the phone");
    UserChain user("ida");
    const ChainDevice desk("desk", DeviceType::DESKTOP, true),
        phone("phone", DeviceType::PHONE, false), tablet("tablet", DeviceType::TABLET, true);
    user.Root(desk);
    user.UsePostQuantumKeys(true);
    user.RotatePUK(desk);
    const uint32_t made = user.state().GetNumPUKs();
    user.UsePostQuantumKeys(false);
    user.Add(phone);
    user.Approve(desk);
    if (!adds) user.Add(tablet);

    // What the phone itself sends as it lets the tablet in.
    const State phones = user.LoadWith({phone.key});
    ASSERT_FALSE(phones.GetPUKWithSeed(made));
    PUKBoxer::Boxes boxes;
    ASSERT_NO_THROW(boxes = adds ? PUKBoxer(phone.id).device_add_and_approve(phone.Ctx(), phones,
                                                                             tablet.key, {}, {})
                                 : PUKBoxer::device_approve(phones, phone.id, phone.key, {}, {}));
    for (const v1::UserKeyBox& box : boxes.boxes()) ASSERT_NE(box.ad().g().value(), made);
    if (adds) {
      user.AddAndApprove(phone, tablet);
    } else {
      user.Approve(phone);
    }

    const State tablets = user.LoadWith({tablet.key}, made);
    EXPECT_NO_THROW(tablets.GetPUKsToHandOn(tablet.id))
        << "held back by a generation that nobody could box for the tablet";
    EXPECT_THAT(
        tablets.OwedPUKs(tablets.find_device_by_id(tablet.id, ShouldAllowRevoked::kNo), {made}),
        IsEmpty());
  }
}

// A record stored before vouchers were kept, read again, with the tablet's box of the desk's
// post-quantum generation missing. The tablet joined after that generation and took a new key
// before the desk approved it. Where that key is classical, the approval boxed the generation for
// nobody, so it must hold back nothing that the tablet hands on. Where it is post-quantum, the box
// was sent; but such a record cannot tell that approval from one before the rotation, which boxed
// nothing, so a tablet that joined with a classical key is owed nothing older than itself, and the
// missing box holds back nothing either: the server that keeps it back makes the tablet hand on
// less, in records this old only.
TEST_F(UserStateTest, ARecordStoredBeforeVouchersOwesAPostQuantumGenerationByTheKeyAtTheApproval) {
  for (const bool pq_after : {false, true}) {
    SCOPED_TRACE(pq_after ? "to a post-quantum key" : "to a classical key");
    UserChain user("jo");
    ChainDevice desk("desk", DeviceType::DESKTOP, true),
        tablet("tablet", DeviceType::TABLET, !pq_after);
    user.Root(desk);
    user.UsePostQuantumKeys(true);
    user.RotatePUK(desk);
    const uint32_t made = user.state().GetNumPUKs();
    user.UsePostQuantumKeys(false);
    user.Add(tablet);
    user.RotateDeviceWithPQ(tablet, pq_after);
    user.Approve(desk);

    client::UserChainState older = user.LoadWith({tablet.key}, made).Record();
    older.clear_vouchers_kept();
    for (auto& [seqno, device] : *older.mutable_devices()) {
      device.clear_vouched_by();
      device.clear_vouched_at();
    }
    const State tablets(older);
    EXPECT_NO_THROW(tablets.GetPUKsToHandOn(tablet.id))
        << (pq_after ? "held back by a box that the record cannot tell was ever sent"
                     : "held back by a box that never comes");
  }
}

// A record stored before vouchers were kept, read again. The tablet joined after the desk's
// post-quantum generation with a classical key, or with a post-quantum one that it replaced by a
// classical one, so the desk's approval boxed that generation for nobody; only then does the
// tablet take a post-quantum key, whose rotation hands on what the tablet holds. No box of that
// generation was ever made for the tablet: its lack must not hold back, for good, all that the
// tablet hands on.
TEST_F(UserStateTest,
       ARecordStoredBeforeVouchersOwesNoGenerationBoxedBeforeTheKeyTurnedPostQuantum) {
  for (const bool joined_pq : {false, true}) {
    SCOPED_TRACE(joined_pq ? "joined post-quantum, then classical" : "joined classical");
    UserChain user("lee");
    ChainDevice desk("desk", DeviceType::DESKTOP, true),
        tablet("tablet", DeviceType::TABLET, joined_pq);
    user.Root(desk);
    user.UsePostQuantumKeys(true);
    user.RotatePUK(desk);
    const uint32_t made = user.state().GetNumPUKs();
    user.UsePostQuantumKeys(false);
    user.Add(tablet);
    if (joined_pq) user.RotateDeviceWithPQ(tablet, false);
    user.Approve(desk);
    ASSERT_FALSE(user.LoadWith({tablet.key}).GetPUKWithSeed(made));
    // The rotation of a client boxes only what the tablet holds; this chain boxes all it knows, and
    // that box is left out.
    user.RotateDeviceWithPQ(tablet, true);

    client::UserChainState older = user.LoadWith({tablet.key}, made).Record();
    older.clear_vouchers_kept();
    for (auto& [seqno, device] : *older.mutable_devices()) {
      device.clear_vouched_by();
      device.clear_vouched_at();
    }
    const State tablets(older);
    EXPECT_NO_THROW(tablets.GetPUKsToHandOn(tablet.id)) << "held back by a box that never comes";
  }
}

// The phone joins after the desk's post-quantum generation, the desk approves it, and the phone
// takes a new key, post-quantum either way, before it approves the tablet, whose key is
// post-quantum too. The phone holds that generation, and so hands it on to the tablet, only where
// its key was post-quantum at the desk's approval, whatever key it has as it approves the tablet.
TEST_F(UserStateTest, AGenerationHandedOnByAnApproverIsOwedByTheApproversKeyWhenItGotIt) {
  for (const bool pq_at_approval : {false, true}) {
    SCOPED_TRACE(pq_at_approval ? "post-quantum throughout" : "classical, then post-quantum");
    UserChain user("kim");
    ChainDevice desk("desk", DeviceType::DESKTOP, true),
        phone("phone", DeviceType::PHONE, pq_at_approval);
    const ChainDevice tablet("tablet", DeviceType::TABLET, true);
    user.Root(desk);
    user.UsePostQuantumKeys(true);
    user.RotatePUK(desk);
    const uint32_t made = user.state().GetNumPUKs();
    user.UsePostQuantumKeys(false);
    user.Add(phone);
    user.Approve(desk);
    ASSERT_EQ(user.LoadWith({phone.key}).GetPUKWithSeed(made).has_value(), pq_at_approval)
        << "the desk's approval boxes the generation for the phone's key as it stands";
    user.RotateDeviceWithPQ(phone, true);
    user.Add(tablet);
    user.Approve(phone);

    const State tablets = user.LoadWith({tablet.key}, made);
    if (pq_at_approval) {
      EXPECT_THAT([&] { tablets.GetPUKsToHandOn(tablet.id); },
                  ThrowsError(ErrorCode::kTransient, StrCat("missing PUK gen=", made)))
          << "the tablet hands on less than the phone gave it";
    } else {
      EXPECT_NO_THROW(tablets.GetPUKsToHandOn(tablet.id)) << "held back by a box that never comes";
    }
  }
}

TEST_F(UserStateTest, InLockdownOnlyTheAdmittedClassIsBoxedFor) {
  chain.SetLockdown(laptop, true);
  chain.Add(tablet);
  const PUK next(3, false);
  const auto receivers = [](const PUKBoxer::Boxes& boxes) {
    std::multiset<std::string> keys;
    for (const v1::UserKeyBox& box : boxes.boxes()) keys.insert(box.receiver_key().kid());
    return keys;
  };
  const auto kid = [](const ChainDevice& device) {
    return device.key.PublicEncryptionKey().to_string();
  };

  EXPECT_EQ(receivers(PUKBoxer(laptop.id).puk_rotate(laptop.Ctx(), chain.state(), next)),
            std::multiset({kid(laptop), kid(phone)}));
  EXPECT_THAT([&] { PUKBoxer(tablet.id).puk_rotate(tablet.Ctx(), chain.state(), next); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kLockdownBoxing));

  // An approval admits the waiting device, which then needs the link's own key as well.
  chain.Approve(laptop, /*revoke=*/{phone.id});
  EXPECT_THAT(GenerationsOf(tablet.key), ElementsAre(1, 2, 3));
}

// The post-quantum key of a device travels beside the link that adds it, so the server may withhold
// it. That device cannot be boxed for until it comes, but the others can: a lost phone is still
// revoked with a new generation.
TEST_F(UserStateTest, AWithheldPostQuantumKeyKeepsNoRevocationFromItsNewGeneration) {
  const ChainDevice pad("pad", DeviceType::TABLET, /*pq=*/true);
  chain.Add(pad);
  chain.Approve(laptop);
  State without_key(chain.uid(), /*is_self=*/true);
  for (const v1::LinkGeneric& link : chain.links()) {
    user_builder::Builder::append_link_internal(without_key, link);
  }

  PUKBoxer::Boxes boxes;
  EXPECT_NO_THROW(boxes = PUKBoxer::device_revoke(without_key, laptop.id, laptop.key, PUK(4, false),
                                                  {phone.id}));
  std::set<std::string> receivers;
  for (const v1::UserKeyBox& box : boxes.boxes()) receivers.insert(box.receiver_key().kid());
  EXPECT_TRUE(receivers.contains(laptop.key.PublicEncryptionKey().to_string()));
}

// Every kind of link that boxes a new generation, and the older ones that an approval hands on,
// leaves out a device whose post-quantum key was withheld, with no classical box in its place, and
// boxes for the rest. Only the sending device's own keys must be whole.
TEST_F(UserStateTest, AWithheldPostQuantumKeyCostsOnlyItsOwnDeviceItsBoxes) {
  const ChainDevice pad("pad", DeviceType::TABLET, /*pq=*/true);
  const ChainDevice slate("slate", DeviceType::TABLET, /*pq=*/true);
  chain.Add(pad);
  chain.Approve(laptop);
  chain.Add(slate);  // awaits approval
  const uint32_t before_tablet = chain.state().GetNumPUKs();
  chain.Add(tablet);
  // What the laptop reads when the server sends no device's post-quantum key.
  const State without_keys = chain.LoadWith({laptop.key});
  const PUK next(without_keys.GetNextPUKGeneration(), false);
  const ChainDevice fresh("fresh"), rotated("rotated"), paper("paper", DeviceType::BACKUP_KEY);
  const auto kid = [](const ChainDevice& device) {
    return device.key.PublicEncryptionKey().to_string();
  };

  struct Row {
    const char* link;
    std::function<PUKBoxer::Boxes(PUKBoxer::LeftOuts*)> box;
    const ChainDevice* sender;
    uint32_t sender_boxes;
    bool hands_on_history;
  };
  const std::vector<Row> rows = {
      {"device add",
       [&](auto* out) {
         return PUKBoxer(fresh.id).device_add(without_keys, fresh.key, next, {}, out);
       },
       &fresh, 1, false},
      {"key rotation",
       [&](auto* out) {
         return PUKBoxer(laptop.id).puk_rotate(laptop.Ctx(), without_keys, next, out);
       },
       &laptop, 1, false},
      {"approval",
       [&](auto* out) {
         return PUKBoxer::device_approve(without_keys, laptop.id, laptop.key, next, {}, out);
       },
       &laptop, 1, true},
      {"revocation",
       [&](auto* out) {
         return PUKBoxer::device_revoke(without_keys, laptop.id, laptop.key, next, {phone.id}, out);
       },
       &laptop, 1, false},
      {"device rotation",
       [&](auto* out) {
         return PUKBoxer(laptop.id).device_rotate(without_keys, next, rotated.key, out);
       },
       &rotated, next.Generation(), false},
      {"add and approve",
       [&](auto* out) {
         return PUKBoxer(laptop.id).device_add_and_approve(laptop.Ctx(), without_keys, paper.key,
                                                           next, {}, out);
       },
       &laptop, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    PUKBoxer::LeftOuts left_out;
    PUKBoxer::Boxes boxes;
    ASSERT_NO_THROW(boxes = row.box(&left_out));
    std::multiset<std::string> receivers;
    for (const v1::UserKeyBox& box : boxes.boxes()) receivers.insert(box.receiver_key().kid());
    EXPECT_EQ(receivers.count(kid(pad)) + receivers.count(kid(slate)), 0u);
    EXPECT_EQ(receivers.count(kid(*row.sender)), row.sender_boxes);
    // The approved tablet gets the new generation and, where the link approves it, the older ones.
    EXPECT_EQ(receivers.count(kid(tablet)), row.hands_on_history ? before_tablet + 1 : 1u);
    std::set<OVDeviceID> named;
    for (const PUKBoxer::LeftOut& device : left_out) named.insert(device.device);
    EXPECT_TRUE(named.contains(pad.id));
    EXPECT_EQ(named.size(), left_out.size());
    EXPECT_THAT(left_out.front().why, ::testing::HasSubstr("PQ public key is missing"));
  }

  EXPECT_THROW(PUKBoxer(pad.id).puk_rotate(pad.Ctx(), without_keys, next), ClientException);
}

// A device with no post-quantum key (an older client's, or one that the server added) is approved
// with the user's others: it gets the classical generation that the approval makes, but none of the
// post-quantum ones before it, and the approval still goes out.
TEST_F(UserStateTest, ADeviceWithoutAPostQuantumKeyGetsNoPostQuantumGeneration) {
  UserChain bea("bea");
  bea.UsePostQuantumKeys(true);
  const ChainDevice desk("desk", DeviceType::DESKTOP, /*pq=*/true);
  const ChainDevice pad("pad", DeviceType::TABLET, /*pq=*/true);
  const ChainDevice classical("classical");
  bea.Root(desk);
  bea.Add(pad);
  bea.UsePostQuantumKeys(false);
  bea.Add(classical);
  const PUK next(bea.state().GetNextPUKGeneration(), false);

  PUKBoxer::LeftOuts left_out;
  PUKBoxer::Boxes boxes;
  ASSERT_NO_THROW(
      boxes = PUKBoxer::device_approve(bea.state(), desk.id, desk.key, next, {}, &left_out));
  std::map<std::string, std::set<uint32_t>> generations;
  for (const v1::UserKeyBox& box : boxes.boxes()) {
    generations[box.receiver_key().kid()].insert(box.ad().g().value());
  }
  const auto of = [&](const ChainDevice& device) {
    return generations[device.key.PublicEncryptionKey().to_string()];
  };
  EXPECT_THAT(of(classical), ElementsAre(next.Generation()));
  EXPECT_THAT(of(pad), Contains(next.Generation()));
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_EQ(left_out.front().device, classical.id);
}

// The server picks the ids of the devices that it adds, and a user who revokes a thousand of them
// hands the boxer a set of those ids, in which it looks up every device of the chain.
TEST(PUKBoxerTest, RevokedIdsChosenToShareABucketDoNot) {
  EXPECT_LT(LongestBucketOfChosenKeys<PUKBoxer::DeviceSet>(
                1000, [](size_t i) { return OVDeviceID(StrCat("planted-device-", i)); }),
            kLongestBucketByChance);
}

TEST_F(UserStateTest, AReaderWhoMissedANameAcceptsAnyHigherVersion) {
  chain.Rename(phone, "laptop");
  chain.Rename(phone, "laptop");
  FetchedLinks links = chain.links();
  links[3].clear_preimages();

  State state(chain.uid(), /*is_self=*/false);
  for (const v1::LinkGeneric& link : links)
    user_builder::Builder::append_link_internal(state, link);
  EXPECT_EQ(state.GetDeviceNameVersionOrZero("laptop"), 3u);
  EXPECT_THAT([&] { maker::device_rename(phone.Ctx(), state, "pocket"); },
              ThrowsError(ErrorCode::kGeneric,
                          "cannot rename device without knowing all previous device names"));
}

TEST_F(UserStateTest, MakersDeclineWhatThisDeviceMayNotDo) {
  const auto declined = [](const std::string& text) {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kDeviceName, text);
  };
  const ChainDevice backup("backup", DeviceType::BACKUP_KEY);
  chain.AddAndApprove(laptop, backup);
  chain.Add(tablet);
  const maker::LinkAuthor eve{UserID("eve"), laptop.id};

  EXPECT_THAT([&] { chain.Rename(laptop, std::string(257, 'x')); },
              declined("device_rename: invalid device name"));
  EXPECT_THAT([&] { chain.Rename(backup, "paper"); }, Refused("cannot rename backup key"));
  EXPECT_THAT([&] { maker::device_approve(eve, chain.state(), laptop.key, {}, {}, {}); },
              declined("for other user"));
  EXPECT_THAT([&] { chain.Approve(laptop, {}, phone.key); },
              declined("no active escrow admin set"));
  EXPECT_THAT(
      [&] {
        chain.RotatePUK(tablet, /*divulge=*/{3, 2});
      },
      declined("Cannot divulge an inaccesible puk"));
  // A new generation would go to the tablet, which the laptop has not reviewed.
  EXPECT_THAT([&] { chain.RotatePUK(laptop); }, ThrowsError(ErrorCode::kReviewRequired));
  EXPECT_THAT([&] { chain.RotateDevice(laptop); }, ThrowsError(ErrorCode::kReviewRequired));
  EXPECT_THAT([&] { chain.Revoke(laptop, {phone.id}); }, ThrowsError(ErrorCode::kReviewRequired));
}

// A generation that later rotations pass on again is listed once, also in a record read back.
TEST_F(UserStateTest, EachDivulgedGenerationIsListedOnceAfterAReopen) {
  chain.RotatePUK(laptop, /*divulge=*/{1});
  State reopened(chain.state().Serialize());
  chain.RotatePUK(laptop, /*divulge=*/{2, 1});
  user_builder::Builder::append_link_internal(reopened, *chain.links().rbegin());

  std::vector<uint32_t> listed;
  for (const auto& generation : reopened.GetDivulgedKeyGenerations().generations())
    listed.push_back(generation.value());
  EXPECT_THAT(listed, ElementsAre(1, 2));
  EXPECT_EQ(reopened.GetDivulgedKeyGenerations().SerializeAsString(),
            chain.state().GetDivulgedKeyGenerations().SerializeAsString());
}

// The server may add devices that sign for themselves, and revoke them unsigned, as often as it
// likes. However many it adds, what the state answers about devices, classes and readers stays what
// the devices' own entries say, whether the state was built link by link or read back.
TEST_F(UserStateTest, ManyDevicesThatTheServerAddsAndRevokesKeepTheRules) {
  std::vector<ChainDevice> added;
  for (int i = 0; i < 40; ++i) {
    const ChainDevice& device = added.emplace_back("server " + std::to_string(i));
    chain.Add(device);
    if (i % 2 == 0) chain.Append(ServerRevokeLink(chain.state(), {device.id}, /*time=*/1));
    if (i % 3 == 1) chain.Approve(laptop);
    if (i % 4 == 3) chain.Approve(added[i - 2]);
  }

  const auto expect_as_entries_say = [&](const State& state) {
    uint64_t newest_active = 0;
    std::set<uint64_t> classes;
    std::vector<v1::DeviceID> active;
    for (const auto& [seqno, device] : state.GetDevices()) {
      if (!device.active()) continue;
      newest_active = std::max(newest_active, seqno);
      classes.insert(State::approval_class(device));
      active.push_back(device.device_id());
    }
    EXPECT_EQ(state.max_active_device_seqno(), newest_active);
    EXPECT_EQ(state.GetApprovalClassCount(), classes.size());
    const auto due = [&](const std::vector<v1::DeviceID>& ids) {
      return state.ShouldTriggerPUKRotate(nullptr, LinkType::USER_DEVICE_REVOKE,
                                          user_sigchain::DeviceIDs(ids.begin(), ids.end()));
    };
    const v1::DeviceID revoked = ToProto(added[0].id);
    EXPECT_TRUE(due({active.front()}));
    EXPECT_TRUE(due({active.back(), active.back(), revoked}));
    EXPECT_FALSE(due({revoked}));
    EXPECT_FALSE(due(active));  // nobody would be left to read a new generation
  };
  // Who is active, in which class, and how far each generation reaches.
  const auto authority = [](const State& state) {
    std::vector<std::tuple<uint64_t, bool, uint64_t>> devices;
    for (const auto& [seqno, device] : state.GetDevices())
      devices.emplace_back(seqno, device.active(), State::approval_class(device));
    std::ranges::sort(devices);
    std::vector<uint64_t> reach;
    for (const PUKPublicHalf& puk : state.GetPUKs())
      reach.push_back(puk.GetLatestSeqnoWithAccess());
    return std::pair(devices, reach);
  };
  expect_as_entries_say(chain.state());
  EXPECT_EQ(authority(chain.LoadWith({})), authority(chain.state()));
  expect_as_entries_say(State(chain.state().Record()));

  // With the newest device revoked, the next generation goes no further than the one before it.
  chain.Append(ServerRevokeLink(chain.state(), {added.back().id}, /*time=*/1));
  chain.Approve(laptop);
  chain.RotatePUK(laptop);
  EXPECT_EQ(chain.state().GetLatestPUKPublicHalf()->GetLatestSeqnoWithAccess(),
            chain.state().max_active_device_seqno());
  EXPECT_LT(chain.state().max_active_device_seqno(), chain.state().latest_device().seqno().seqno());
  expect_as_entries_say(chain.state());

  v1::InnerLinkDeviceApprove approval;
  *approval.mutable_base()->mutable_kid() = added[0].SigningKID();
  struct Refusal {
    v1::LinkGeneric link;
    int code;
    std::string text;
  };
  const Refusal refusals[] = {
      {ServerRevokeLink(chain.state(), {added[0].id}, 1), ErrorCode::kDeviceInactive,
       "device is inactive"},
      {SignedLink(chain.state(), LinkType::USER_DEVICE_APPROVE, approval,
                  {{SigType::PREVIOUSLY_VALID, added[0].key}}),
       ErrorCode::kInvalidSigchain, "not in device key list"},
  };
  for (const auto& [link, code, text] : refusals)
    EXPECT_THAT([&] { chain.Append(link); }, ThrowsError(code, text));
  chain.SetLockdown(laptop, true);
  EXPECT_THAT([&] { chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("late"))); },
              Refused("should not have the latest PUK"));
}

// An update that approves at many links writes how far each generation reaches into the record
// once, when it ends; whoever watches a link, and whoever holds the state after a refused link,
// still finds the record as applying the links one at a time leaves it.
TEST_F(UserStateTest, AnUpdateThatApprovesOftenLeavesTheRecordAsEachLinkWould) {
  std::vector<ChainDevice> added;
  for (int i = 0; i < 12; ++i) {
    const ChainDevice& device = added.emplace_back("server " + std::to_string(i));
    chain.Add(device);
    if (i % 3 == 0) chain.Append(ServerRevokeLink(chain.state(), {device.id}, /*time=*/1));
    chain.Approve(i % 2 == 0 ? laptop : phone);
  }
  using Reach = std::vector<uint64_t>;
  const auto reach = [](const State& state) {
    Reach reach;
    for (const auto& puk : state.Record().puks())
      reach.push_back(puk.latest_seqno_with_access().seqno());
    return reach;
  };
  std::vector<Reach> after_each;
  State one_by_one(chain.uid(), /*is_self=*/true);
  for (const v1::LinkGeneric& link : chain.links()) {
    user_builder::Builder::append_link_internal(one_by_one, link);
    after_each.push_back(reach(one_by_one));
  }
  ASSERT_NE(after_each[after_each.size() - 3], after_each.back());

  struct Watcher final : user_builder::ILinkObserver {
    explicit Watcher(const decltype(reach)& reach) : reach(reach) {}
    void ObserveLink(const ContextPtr&, const v1::LinkGeneric&, const State& state) override {
      seen.push_back(reach(state));
    }
    const decltype(reach)& reach;
    std::vector<Reach> seen;
  } watcher(reach);
  State watched(chain.uid(), /*is_self=*/true);
  user_builder::Builder::VerifyAndApplyChainUpdate(laptop.Ctx(), *g_systemClock, watched,
                                                   chain.links(), &watcher);
  EXPECT_EQ(watcher.seen, after_each);
  EXPECT_EQ(reach(watched), after_each.back());

  FetchedLinks refused_last = chain.links();
  *refused_last.Add() = ServerRevokeLink(chain.state(), {added[0].id}, /*time=*/1);
  State batch(chain.uid(), /*is_self=*/true);
  EXPECT_THAT(
      [&] {
        user_builder::Builder::VerifyAndApplyChainUpdate(laptop.Ctx(), *g_systemClock, batch,
                                                         refused_last);
      },
      ThrowsError(ErrorCode::kDeviceInactive, "device is inactive"));
  EXPECT_EQ(reach(batch), after_each.back());
  EXPECT_EQ(reach(batch.Clone()), after_each.back());
}

class EscrowTest : public UserStateTest {
 protected:
  EscrowTest() {
    admin.Root(admin_device);
    chain.AddAndApprove(laptop, escrow, {}, &admin);
  }

  sigchain_utils::EASignatureAndTailCheck LastClaim() const {
    State state(chain.uid(), /*is_self=*/false);
    return user_builder::Builder::VerifyAndApplyChainUpdate(laptop.Ctx(), *g_systemClock, state,
                                                            chain.links())
        .escrow_admin_checks.back();
  }

  client::EscrowDeviceKeySeed OpenEscrowBox(const ChainDevice& sender) const {
    return UnboxDeviceKeyForEscrow(chain.boxes().back(), sender.key.PublicEncryptionKey(),
                                   *admin.LoadWith({admin_device.key}).GetPUKWithSeed(1));
  }

  UserChain admin{"admin"};
  ChainDevice admin_device{"console"};
  ChainDevice escrow{"escrow", DeviceType::ESCROW_DEVICE};
};

TEST_F(EscrowTest, TheAdministratorOpensTheDeviceKeyAndThenTheSeeds) {
  const auto claim = LastClaim();
  EXPECT_FALSE(claim.kid);
  EXPECT_EQ(claim.escrow_admin.id(), "admin");
  EXPECT_EQ(claim.tail_hash->hash(), admin.state().GetTailHash().hash());

  State state = chain.LoadWith({});
  EXPECT_EQ(state.GetActiveEscrowAdminUserID(), admin.uid());
  EXPECT_FALSE(state.GetEscrowAdminDeviceAndKey(GroupMember(GroupID("admin"))));
  state.SetEscrowDeviceKey(4, OpenEscrowBox(laptop));
  EXPECT_THAT(GenerationsOf(*state.GetEscrowAdminDeviceAndKey(GroupMember(admin.uid()))->second),
              ElementsAre(1, 2));

  // A rotation makes the stored key worthless.
  admin.Rename(admin_device, "desk");
  chain.RotateDevice(escrow, &admin, admin_device.key);
  user_builder::Builder::append_link_internal(state, chain.links()[4]);
  EXPECT_FALSE(state.GetEscrowDeviceKey(4));
  EXPECT_EQ(state.GetActiveEscrowDevice()->escrow_admin_tail(), admin.state().GetTailHash().hash());
  EXPECT_EQ(LastClaim().tail_hash->hash(), admin.state().GetTailHash().hash());
  EXPECT_THAT(GenerationsOf(DeviceKey::Parse(OpenEscrowBox(escrow).device_key())),
              ElementsAre(1, 2, 3));
}

TEST_F(EscrowTest, ItsLinksNeedTheAdministratorsSignature) {
  chain.Add(tablet);
  const std::function<void(const UserChain::AdminKey&)> actions[] = {
      [&](const auto& key) { chain.Approve(escrow, {}, key); },
      [&](const auto& key) { chain.Revoke(escrow, {phone.id}, key); },
      [&](const auto& key) { chain.RotateDevice(escrow, &admin, key); },
      [&](const auto& key) {
        chain.RotatePUK(escrow, /*divulge=*/{2, 1, 2}, key);
      },
  };
  for (const auto& act : actions) {
    EXPECT_THAT([&] { act(std::nullopt); }, Refused("Missing ESCROW_ADMIN signature"));
    State before = chain.state();
    act(admin_device.key);
    EXPECT_EQ(LastClaim().kid->kid(), admin_device.SigningKID().kid());
    EXPECT_EQ(GroupMemberFromProto(LastClaim().escrow_admin), GroupMember(admin.uid()));

    v1::LinkGeneric forged = *chain.links().rbegin();
    forged.mutable_link_signatures()->mutable_signatures()->RemoveLast();
    maker::add_signature(forged.outer(), escrow.key, SigType::ESCROW_ADMIN,
                         *forged.mutable_link_signatures());
    EXPECT_THAT([&] { user_builder::Builder::append_link_internal(before, forged); },
                Refused("invalid signature"));
  }
  EXPECT_EQ(chain.state().GetDivulgedKeyGenerations().generations_size(), 2);

  EXPECT_THAT([&] { chain.RotateDevice(escrow, nullptr, admin_device.key); },
              Refused("but no ea tail"));
}

// A link of the escrow device names, beside the co-signing key, the administrator whose key it is;
// that key is looked for on the administrator's chain after the load. A link naming anyone but the
// device's own administrator would have its co-signature compared with nobody's chain.
TEST_F(EscrowTest, ItsLinksAreCosignedOnlyInTheNameOfItsOwnAdministrator) {
  chain.Add(tablet);
  const ChainDevice stranger("stranger");
  v1::EscrowAdminSigInfo other;
  *other.mutable_escrow_admin() = GroupMemberToProto(GroupMember(UserID("mallory")));
  *other.mutable_kid() = stranger.SigningKID();

  // The chain's last link with `inner` in its place, signed by `devices` and the stranger.
  const auto forged = [&](const auto& inner, const Signatures& devices) {
    v1::LinkGeneric link = *chain.links().rbegin();
    link.set_inner(inner.SerializeAsString());
    link.mutable_outer()->mutable_body()->set_value(ToString(woofSha256(inner)));
    link.clear_link_signatures();
    for (const auto& [role, key] : devices) {
      maker::add_signature(link.outer(), key, role, *link.mutable_link_signatures());
    }
    maker::add_signature(link.outer(), stranger.key, SigType::ESCROW_ADMIN,
                         *link.mutable_link_signatures());
    return link;
  };
  const auto named_other = [&]<typename Inner>(Inner inner) {
    *inner.mutable_escrow_admin_sig_info() = other;
    return inner;
  };

  const std::function<v1::LinkGeneric()> links[] = {
      [&] {
        chain.Approve(escrow, {}, admin_device.key);
        return forged(named_other(sigchain_utils::inner_of<v1::InnerLinkDeviceApprove>(
                          *chain.links().rbegin())),
                      {{SigType::PREVIOUSLY_VALID, escrow.key}});
      },
      [&] {
        chain.Revoke(escrow, {phone.id}, admin_device.key);
        return forged(named_other(sigchain_utils::inner_of<v1::InnerLinkDeviceRevoke>(
                          *chain.links().rbegin())),
                      {{SigType::PREVIOUSLY_VALID, escrow.key}});
      },
      [&] {
        const DeviceKey old_key = escrow.key;
        chain.RotateDevice(escrow, &admin, admin_device.key);
        return forged(named_other(sigchain_utils::inner_of<v1::InnerLinkDeviceRotate>(
                          *chain.links().rbegin())),
                      {{SigType::PREVIOUSLY_VALID, old_key}, {SigType::INTRODUCING, escrow.key}});
      },
      [&] {
        chain.RotatePUK(escrow, {}, admin_device.key);
        auto inner =
            sigchain_utils::inner_of<v1::InnerLinkPerUserKeyRotate>(*chain.links().rbegin());
        sigchain_utils::spare::kEscrowAdminID.set(inner.mutable_spare_fields(), "mallory");
        sigchain_utils::spare::kEscrowAdminKID.set(inner.mutable_spare_fields(),
                                                   stranger.SigningKID().kid());
        return forged(inner, {{SigType::PREVIOUSLY_VALID, escrow.key}});
      },
  };
  for (const auto& make : links) {
    const State before = chain.state();
    const v1::LinkGeneric link = make();
    SCOPED_TRACE(sigchain_utils::link_type_pb_to_string(link.outer().type()));
    EXPECT_THAT(
        [&] {
          State state = before;
          user_builder::Builder::append_link_internal(state, link);
        },
        ThrowsError(ErrorCode::kInvalidSigchain));
  }
}

// A lockdown link has no room for the administrator's signature, and no administrator makes one:
// from the escrow device alone it would open the chain to the devices that lockdown keeps out.
TEST_F(EscrowTest, ItDoesNotEndLockdownAlone) {
  chain.SetLockdown(laptop, true);
  EXPECT_THAT(
      [&] {
        UserChain copy = chain;
        copy.SetLockdown(escrow, false);
      },
      Refused(""));
}

// An add-and-approve link has no room for the administrator's signature either, and no honest
// path has the escrow device make one. From the escrow device alone it would let a device in past
// lockdown, and the user's next key would be boxed to it.
TEST_F(EscrowTest, ItAddsNoDeviceAlone) {
  chain.SetLockdown(laptop, true);
  for (const ChainDevice& device :
       {ChainDevice("desktop"), ChainDevice("rescue", DeviceType::BACKUP_KEY)}) {
    SCOPED_TRACE(device.info.name);
    EXPECT_THAT(
        [&] {
          UserChain copy = chain;
          copy.AddAndApprove(escrow, device);
        },
        Refused("an escrow device cannot sign this link"));
  }
  EXPECT_NO_THROW(chain.AddAndApprove(laptop, ChainDevice("desktop")));
}

TEST_F(EscrowTest, TheAdministratorMayApproveAsThemselvesAndNothingElse) {
  const maker::LinkAuthor self{admin.uid(), admin_device.id};
  EXPECT_NO_THROW(maker::device_approve(self, chain.state(), escrow.key, {}, {}, admin_device.key));
  EXPECT_THAT(
      [&] {
        maker::device_revoke(self, chain.state(), escrow.key, {ToProto(phone.id)}, {},
                             admin_device.key);
      },
      ThrowsError(ErrorCode::kGeneric, "for other user"));
}

TEST_F(EscrowTest, ThereIsOneEscrowDeviceAtATime) {
  const ChainDevice successor("escrow", DeviceType::ESCROW_DEVICE);
  EXPECT_THAT([&] { chain.AddAndApprove(laptop, successor, {phone.id}, &admin); },
              Refused("without revoking old one"));

  chain.AddAndApprove(laptop, successor, {escrow.id}, &admin);
  EXPECT_EQ(chain.state().GetActiveEscrowDevice()->seqno().seqno(), 5u);
  EXPECT_THAT(GenerationsOf(escrow.key), ElementsAre(1, 2));
  EXPECT_THAT(GenerationsOf(successor.key), ElementsAre(1, 2, 3));

  chain.Revoke(laptop, {successor.id});
  EXPECT_FALSE(chain.state().GetActiveEscrowDevice());
  EXPECT_EQ(
      chain.state().GetEscrowAdminDeviceAndKey(GroupMember(admin.uid()))->first.seqno().seqno(),
      5u);
}

}  // namespace
}  // namespace orvane::test
