// What verifying a chain, and taking in what the server hands out beside it, costs as the chain
// grows. The server can make every one of these links with a device that it adds, so tenfold links
// must cost about tenfold, never a hundredfold.

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "core/clock.h"
#include "core/proto_values.h"
#include "keys/pqc_key_hash.h"
#include "sigchain/commitment.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/puk_boxer.h"
#include "sigchain/spare_slots.h"
#include "sigchain/user_link_maker.h"
#include "sigchain/user_state.h"
#include "testing/chains/fetched_link.h"
#include "testing/chains/server_links.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/thread_time.h"

namespace orvane::test {
namespace {

using user_sigchain::State;

constexpr int kFew = 60;
constexpr int kMany = 10 * kFew;
// Tenfold the links, with room for what grows by a logarithm (tables that double).
constexpr double kMostForTenfold = 15;
// Tenfold the links where all that allocates is vectors that double: a few doublings more, where
// work done once a link would allocate about tenfold.
constexpr double kMostForTenfoldDoubling = 2;
// All the generations that a device lacks asked at once, against one asked up the whole line, on
// the same state: one walk serves them all, so a few times one; a walk each would be hundreds.
constexpr double kMostForAllAgainstOne = 10;

State VerifiedFromScratch(const UserChain& chain) {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  State state(chain.uid(), /*is_self=*/true);
  user_builder::Builder::VerifyAndApplyChainUpdate(ctx, *g_systemClock, state, chain.links());
  EXPECT_EQ(state.GetTailHash().hash(), chain.state().GetTailHash().hash());
  return state;
}

size_t AllocationsToVerify(const UserChain& chain) {
  const size_t before = ThreadAllocations();
  VerifiedFromScratch(chain);
  return ThreadAllocations() - before;
}

// Each rotation divulges one older generation, another each time.
UserChain ChainOfDivulgingRotations(int rotations) {
  const ChainDevice laptop("laptop");
  UserChain chain("ada");
  chain.Root(laptop);
  for (int i = 1; i <= rotations; ++i) chain.RotatePUK(laptop, {static_cast<uint32_t>(i)});
  return chain;
}

TEST(UserStateCost, RotationsThatDivulgeCostWhatTheirLinksCost) {
  const size_t few = AllocationsToVerify(ChainOfDivulgingRotations(kFew));
  const size_t many = AllocationsToVerify(ChainOfDivulgingRotations(kMany));
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), kMostForTenfold)
      << few << " allocations for " << kFew << " rotations, " << many << " for " << kMany;
}

// The post-quantum part of each generation comes beside the chain, one for each generation, and
// each is checked against the generations already known.
double SecondsPerPart(int generations) {
  const ChainDevice laptop("laptop", DeviceType::DESKTOP, /*pq=*/true);
  UserChain chain("ada");
  chain.UsePostQuantumKeys(true);
  chain.Root(laptop);
  for (int i = 1; i < generations; ++i) chain.RotatePUK(laptop);
  EXPECT_EQ(chain.pq_parts().size(), static_cast<size_t>(generations));

  const State verified = VerifiedFromScratch(chain);
  // Each pass on a fresh copy; the quickest stands for the work, whatever else the machine runs.
  double quickest = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 5; ++pass) {
    State state = verified;
    const double start = ThreadSeconds();
    for (const v1::PerUserKeyPQPart& part : chain.pq_parts())
      EXPECT_FALSE(state.add_pq_part(part).IsError());
    quickest = std::min(quickest, ThreadSeconds() - start);
  }
  return quickest / generations;
}

TEST(UserStateCost, EachPostQuantumPartCostsTheSameHoweverManyGenerationsCameBefore) {
  const double few = SecondsPerPart(kFew);
  const double many = SecondsPerPart(kMany);
  // About one if each part costs what it holds; about tenfold if each looks at every generation.
  EXPECT_LT(many / few, 2) << few * 1e6 << " us a part among " << kFew << ", " << many * 1e6
                           << " us among " << kMany;
}

// A post-quantum device that gets a new key `rotations` times. Each rotation is appended as it is
// signed, without the makers' copy of the state, so that thousands stay quick to build.
class RotatedDevice {
 public:
  explicit RotatedDevice(int rotations) {
    chain_.Root(device_);
    for (int i = 0; i < rotations; ++i) Rotate();
  }

  const UserChain& chain() const { return chain_; }
  const ChainDevice& device() const { return device_; }
  // The keys that the device had before its present one, oldest first.
  const std::vector<DeviceKey>& earlier() const { return earlier_; }

  static v1::Kyber768PublicKey PQKey(const DeviceKey& key) {
    v1::Kyber768PublicKey pq;
    pq.set_key(key.MaybeGetPQPublicKey()->to_string());
    return pq;
  }

 private:
  void Rotate() {
    v1::InnerLinkDeviceRotate inner;
    *inner.mutable_base()->mutable_kid() = device_.SigningKID();
    sigchain_utils::set_puk_adverts(inner.mutable_puk(),
                                    UserKeyAdvertisements(PUK(1, /*is_pq=*/false)));
    *inner.mutable_to_rotate() = ToProto(device_.id);
    const DeviceKey& old_key =
        earlier_.emplace_back(std::exchange(device_.key, DeviceKey::KeyGen(/*pq=*/true)));
    v1::KeyBag& bag = *inner.mutable_new_key_bag();
    *bag.mutable_signing() = device_.SigningKID();
    bag.mutable_encryption()->set_kid(device_.key.PublicEncryptionKey().to_string());
    sigchain_utils::spare::kDevicePQKeyHash.set(
        bag.mutable_spare_fields(),
        ToString(pqc_public_key_hash(*device_.key.MaybeGetPQPublicKey())));
    chain_.Append(
        SignedLink(chain_.state(), LinkType::USER_DEVICE_ROTATE, inner,
                   {{SigType::INTRODUCING, device_.key}, {SigType::PREVIOUSLY_VALID, old_key}}));
  }

  ChainDevice device_{"laptop", DeviceType::DESKTOP, /*pq=*/true};
  UserChain chain_{"ada"};
  std::vector<DeviceKey> earlier_;
};

// The key that the device gave up last is the one found last among its earlier keys, if they are
// looked through.
TEST(UserStateCost, AnEarlierKeyOfADeviceCostsTheSameHoweverOftenItWasRotated) {
  constexpr int kFewRotations = 300;
  constexpr int kManyRotations = 10 * kFewRotations;
  constexpr int kCalls = 300;
  const RotatedDevice few(kFewRotations);
  const RotatedDevice many(kManyRotations);

  // Each makes the call to time on one device's chain.
  const std::pair<const char*, std::function<std::function<void()>(const RotatedDevice&)>> uses[] =
      {
          {"its post-quantum key handed out",
           [](const RotatedDevice& rotated) -> std::function<void()> {
             return [state = rotated.chain().state(),
                     key = RotatedDevice::PQKey(rotated.earlier().back())]() mutable {
               EXPECT_FALSE(state.add_device_pq_pub_key(key).IsError());
             };
           }},
          {"a seed box sent under it",
           [](const RotatedDevice& rotated) -> std::function<void()> {
             const State& state = rotated.chain().state();
             const auto* device = &state.find_device_by_id(rotated.device().id,
                                                           user_sigchain::ShouldAllowRevoked::kNo);
             v1::KID sender;
             sender.set_kid(rotated.earlier().back().PublicEncryptionKey().to_string());
             return [at = &state, device, sender] {
               EXPECT_TRUE(at->findDeviceEncryptionKey(*device, sender).has_value());
             };
           }},
      };
  for (const auto& [use, call] : uses) {
    SCOPED_TRACE(use);
    const auto [at_few, at_many] = QuickestPerCall(kCalls, call(few), call(many));
    // About one if it costs a look-up; several if it looks through every earlier key.
    EXPECT_LT(at_many / at_few, 2)
        << at_few * 1e6 << " us after " << kFewRotations << " rotations, " << at_many * 1e6
        << " us after " << kManyRotations;
  }
}

// Every load of the signed-in user asks whether its device holds each seed that it should: a
// question that costs the same however many generations the chain has, all held or one lacking.
TEST(UserStateCost, WhetherADeviceHoldsItsSeedsCostsTheSameHoweverManyGenerations) {
  constexpr int kFewGenerations = 30;
  constexpr int kCalls = 3000;
  const ChainDevice laptop("laptop");
  const auto loaded = [&](int generations, bool lacking_last) {
    UserChain chain("ada");
    chain.Root(laptop);
    for (int i = 1; i < generations; ++i) chain.RotatePUK(laptop);
    if (lacking_last) chain.Append(SelfAddedDeviceLink(chain.state(), ChainDevice("server")));
    return chain.LoadWith({laptop.key});
  };
  const auto holds = [&](const State& state, bool lacking_last) {
    const auto* device =
        &state.find_device_by_id(laptop.id, user_sigchain::ShouldAllowRevoked::kNo);
    const std::optional<uint32_t> lacking =
        lacking_last ? std::optional(state.GetNumPUKs()) : std::nullopt;
    EXPECT_EQ(state.FirstMissingAccessiblePUK(*device), lacking);
    return [at = &state, device, lacking] { EXPECT_EQ(at->HasAccessiblePUKs(*device), !lacking); };
  };
  for (const bool lacking_last : {false, true}) {
    SCOPED_TRACE(lacking_last);
    const State few = loaded(kFewGenerations, lacking_last);
    const State many = loaded(10 * kFewGenerations, lacking_last);
    const auto [at_few, at_many] =
        QuickestPerCall(kCalls, holds(few, lacking_last), holds(many, lacking_last));
    EXPECT_LT(at_many / at_few, 2)
        << at_few * 1e9 << " ns beside " << kFewGenerations << " generations, " << at_many * 1e9
        << " ns beside " << 10 * kFewGenerations;
  }
}

// A chain on which the server has added `devices` devices that sign for themselves, and revoked
// each unsigned: links that it may make as often as it likes.
UserChain ChainWithServerDevices(const ChainDevice& laptop, int devices) {
  UserChain chain("ada");
  chain.Root(laptop);
  for (int i = 0; i < devices; ++i) {
    const ChainDevice added("server " + std::to_string(i));
    chain.Append(SelfAddedDeviceLink(chain.state(), added));
    chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
  }
  return chain;
}

// Each action of an escrow administrator on a user in escrow looks up the newest escrow device that
// names the administrator, the one whose key opens the user's keys; every load that asks for that
// key looks it up too. The server may add devices to the user's chain as often as it likes: the
// look-up costs the same however many it added.
TEST(UserStateCost, TheEscrowDeviceOfAnAdministratorIsFoundAtTheSameCostHoweverManyDevices) {
  constexpr int kFewDevices = 300;
  constexpr int kCalls = 1000;
  const ChainDevice laptop("laptop");
  UserChain admin("boss");
  admin.Root(ChainDevice("console"));
  const GroupMember named(UserID(admin.uid()));
  const ChainDevice escrow_device("escrow", DeviceType::ESCROW_DEVICE);
  const auto chain_with = [&](int devices) {
    UserChain chain = ChainWithServerDevices(laptop, 0);
    chain.AddAndApprove(laptop, escrow_device, {}, &admin);
    for (int i = 0; i < devices; ++i) {
      const ChainDevice added("server " + std::to_string(i));
      chain.Append(SelfAddedDeviceLink(chain.state(), added));
      chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
    }
    const auto found = chain.state().GetEscrowAdminDeviceAndKey(named);
    EXPECT_TRUE(found && FromProto(found->first.device_id()) == escrow_device.id);
    return chain.state();
  };
  const auto look_up = [&](const State& state) {
    return [at = &state, &named] { EXPECT_TRUE(at->GetEscrowAdminDeviceAndKey(named)); };
  };
  const State few = chain_with(kFewDevices);
  const State many = chain_with(10 * kFewDevices);
  const auto [at_few, at_many] = QuickestPerCall(kCalls, look_up(few), look_up(many));
  EXPECT_LT(at_many / at_few, 2) << at_few * 1e6 << " us beside " << kFewDevices
                                 << " devices the server added, " << at_many * 1e6 << " us beside "
                                 << 10 * kFewDevices;
}

// Each link leaves a device entry, a generation's keys and a mark that the link was seen in the
// record: many small parts, which on the shared heap would be as many allocations to make and later
// to free, each slower the larger and more holed the heap. The record takes them from blocks of its
// own, so that a link costs a few allocations, at a short chain as at a long one.
TEST(UserStateCost, VerifyingTakesFewAllocationsALink) {
  constexpr int kFewDevices = 50;
  constexpr int kManyDevices = 10 * kFewDevices;
  constexpr double kMostALink = 24;
  const ChainDevice laptop("laptop");
  const UserChain few = ChainWithServerDevices(laptop, kFewDevices);
  const UserChain many = ChainWithServerDevices(laptop, kManyDevices);
  const size_t at_few = AllocationsToVerify(few);
  const size_t at_many = AllocationsToVerify(many);
  const auto links = [](const UserChain& chain) {
    return static_cast<double>(chain.links().size());
  };
  EXPECT_LT(static_cast<double>(at_few) / links(few), kMostALink)
      << at_few << " for " << links(few);
  EXPECT_LT(static_cast<double>(at_many) / links(many), kMostALink)
      << at_many << " for " << links(many);
  // The links that the longer chain adds, alone.
  EXPECT_LT(static_cast<double>(at_many - at_few) / (links(many) - links(few)), kMostALink)
      << at_few << " for " << links(few) << " links, " << at_many << " for " << links(many);
}

// The record in a fixed order, for comparing.
std::string Fixed(const State& state) {
  std::string fixed;
  {
    google::protobuf::io::StringOutputStream stream(&fixed);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    state.Record().SerializeToCodedStream(&coded);
  }
  return fixed;
}

// A state that stays cached is refreshed again and again, and each time the chains of its account
// are written into its record anew: what they replace stays behind on the record's arena, until an
// update's end finds the arena twice what it held when the record last moved, and moves it to a
// fresh one. However many refreshes, the arena holds at most twice what a copy's does, and the
// record, its seeds too, is as it was.
TEST(UserStateCost, ACachedStateRefreshedAgainAndAgainHoldsWhatItsRecordHolds) {
  const FakeClock clock;
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  const ChainDevice laptop("laptop");
  UserChain chain("ada");
  chain.Root(laptop);
  chain.RotatePUK(laptop);
  client::AccountChainState account;
  for (int i = 0; i < 200; ++i)
    (*account.mutable_chain_state()->mutable_seen_links())[std::string(32, static_cast<char>(i))] =
        true;

  State state = chain.state();
  ASSERT_EQ(state.GetPUKWithSeedGenerations().size(), 2);
  *state.MutableOtherChains().mutable_account_chain() = account;
  user_builder::Builder::VerifyAndApplyChainUpdate(ctx, clock, state, {});
  const std::string before = Fixed(state);
  for (int refresh = 0; refresh < 300; ++refresh) {
    *state.MutableOtherChains().mutable_account_chain() = account;
    user_builder::Builder::VerifyAndApplyChainUpdate(ctx, clock, state, {});
    const State copy = state;
    ASSERT_LE(state.RecordArenaBytes(), 2 * copy.RecordArenaBytes())
        << "after " << refresh + 1 << " refreshes";
  }
  EXPECT_EQ(Fixed(state), before);
  EXPECT_EQ(state.GetPUKWithSeedGenerations().size(), 2);
  EXPECT_TRUE(state.GetPUKWithSeed(2).has_value());
}

// The boxes of a new per-user key go to the devices active now. The server may have added and
// revoked any number of others, and walking those would make each rotation, as each revocation
// calls for, cost what the server has put on the chain.
TEST(UserStateCost, TheBoxesOfANewKeyCostTheSameHoweverManyDevicesTheServerAdded) {
  constexpr int kFewDevices = 300;
  constexpr int kManyDevices = 10 * kFewDevices;
  const ChainDevice laptop("laptop");
  const auto seconds = [&](int devices) {
    const UserChain chain = ChainWithServerDevices(laptop, devices);
    const PUK next(chain.state().GetNextPUKGeneration(), /*is_pq=*/false);
    double quickest = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 5; ++pass) {
      const double start = ThreadSeconds();
      const PUKBoxer::Boxes boxes =
          PUKBoxer(laptop.id).puk_rotate(laptop.Ctx(), chain.state(), next);
      quickest = std::min(quickest, ThreadSeconds() - start);
      EXPECT_EQ(boxes.boxes_size(), 1);
    }
    return quickest;
  };
  const double few = seconds(kFewDevices);
  const double many = seconds(kManyDevices);
  // About one where the boxes cost what they hold; about ten where they walk the chain.
  EXPECT_LT(many / few, 3) << few * 1e3 << " ms after " << kFewDevices << " devices, " << many * 1e3
                           << " ms after " << kManyDevices;
}

// The server adds `devices` devices that sign for themselves, each a class of its own, and then
// has each but the last approve: newest first, so that each approval takes in every class that the
// approvals before it made one, or oldest first, so that the first takes in all the others and the
// rest take in nothing. Both chains have the same links and the same signatures.
UserChain ChainOfServerApprovals(int devices, bool newest_first) {
  const ChainDevice laptop("laptop");
  UserChain chain("ada");
  chain.Root(laptop);
  std::vector<ChainDevice> added;
  added.reserve(devices);
  for (int i = 0; i < devices; ++i) {
    chain.Append(
        SelfAddedDeviceLink(chain.state(), added.emplace_back("server " + std::to_string(i))));
  }
  for (int i = 0; i + 1 < devices; ++i) {
    const ChainDevice& approver = added[newest_first ? devices - 2 - i : i];
    v1::InnerLinkDeviceApprove inner;
    *inner.mutable_base()->mutable_kid() = approver.SigningKID();
    chain.Append(SignedLink(chain.state(), LinkType::USER_DEVICE_APPROVE, inner,
                            {{SigType::PREVIOUSLY_VALID, approver.key}}));
  }
  return chain;
}

// What the signed-in user's loads do: hear of each link as it is applied, and find a device's
// class and the escrow device, as the inbox does.
class WatchingClasses final : public user_builder::ILinkObserver {
 public:
  void ObserveLink(const ContextPtr&, const v1::LinkGeneric&, const State& state) override {
    classes_ += State::approval_class(state.latest_device());
    if (state.GetActiveEscrowDevice()) ++classes_;
  }

 private:
  uint64_t classes_ = 0;
};

double SecondsToVerify(const UserChain& chain, user_builder::ILinkObserver* observer) {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  double quickest = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 3; ++pass) {
    State state(chain.uid(), /*is_self=*/true);
    const double start = ThreadSeconds();
    user_builder::Builder::VerifyAndApplyChainUpdate(ctx, *g_systemClock, state, chain.links(),
                                                     observer);
    quickest = std::min(quickest, ThreadSeconds() - start);
    EXPECT_EQ(state.GetTailHash().hash(), chain.state().GetTailHash().hash());
  }
  return quickest;
}

// An approval merges every class newer than its signer's into that class. Were each device moved,
// and its entry's class rewritten, at every approval that takes in its class, approvals that the
// server makes newest first would move each of its devices once per approval after it: the square
// of their number, where oldest first moves each once. The smaller classes move into the largest
// instead, and an update writes the class of each device whose class changed, and the reach of
// each generation, into the record once, as it ends or when the record is next read whole: also
// where the links are heard of one by one, as on the signed-in user's loads. Both orders of the
// same links and signatures cost the same, within 1.5, at 3,000 devices.
TEST(UserStateCost, ApprovalsThatTheServerMakesNewestFirstCostWhatTheirLinksCost) {
  constexpr int kDevices = 3000;
  const UserChain newest_first = ChainOfServerApprovals(kDevices, /*newest_first=*/true);
  const UserChain oldest_first = ChainOfServerApprovals(kDevices, /*newest_first=*/false);
  WatchingClasses observer;
  for (user_builder::ILinkObserver* watching :
       {static_cast<user_builder::ILinkObserver*>(nullptr),
        static_cast<user_builder::ILinkObserver*>(&observer)}) {
    SCOPED_TRACE(watching ? "heard of link by link" : "unobserved");
    const double slow = SecondsToVerify(newest_first, watching);
    const double quick = SecondsToVerify(oldest_first, watching);
    EXPECT_LT(slow / quick, 1.5) << slow * 1e3 << " ms newest first, " << quick * 1e3
                                 << " ms oldest first, " << kDevices << " devices";
  }
}

// The server chooses how many links each page of its answer holds, and the loader applies each page
// as an update of its own. With one link a page, every approval that renamed the largest class
// used to end an update, which then rewrote the class of each of its members in the record, and
// the reach of each generation that it held: newest first, the square of the number of devices,
// where oldest first rewrites each once; 2.2 times the time at 3,000 devices. A load now holds one
// deferral of the record across its pages, as here, and the same links cost the same however the
// server pages them, within 1.5, as they do in one update.
TEST(UserStateCost, ApprovalsThatTheServerMakesNewestFirstCostTheSameOnePageALink) {
  constexpr int kDevices = 3000;
  const UserChain newest_first = ChainOfServerApprovals(kDevices, /*newest_first=*/true);
  const UserChain oldest_first = ChainOfServerApprovals(kDevices, /*newest_first=*/false);
  const auto paged = [](const UserChain& chain) {
    const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
    std::vector<FetchedLinks> pages(chain.links().size());
    for (int i = 0; i < chain.links().size(); ++i) *pages[i].Add() = chain.links()[i];
    double quickest = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 3; ++pass) {
      State state(chain.uid(), /*is_self=*/true);
      const double start = ThreadSeconds();
      {
        const State::DeferredRecord load(state);
        for (const FetchedLinks& page : pages)
          user_builder::Builder::VerifyAndApplyChainUpdate(ctx, *g_systemClock, state, page);
      }
      quickest = std::min(quickest, ThreadSeconds() - start);
      EXPECT_EQ(state.GetTailHash().hash(), chain.state().GetTailHash().hash());
    }
    return quickest;
  };
  const double slow = paged(newest_first);
  const double quick = paged(oldest_first);
  EXPECT_LT(slow / quick, 1.5) << slow * 1e3 << " ms newest first, " << quick * 1e3
                               << " ms oldest first, one link a page, " << kDevices << " devices";
}

// The device gets a new key, and the chain a new per-user key with it.
v1::LinkGeneric RotationLink(const IChainState& state, ChainDevice& device) {
  v1::InnerLinkDeviceRotate inner;
  *inner.mutable_base()->mutable_kid() = device.SigningKID();
  sigchain_utils::set_puk_adverts(inner.mutable_puk(),
                                  UserKeyAdvertisements(PUK(1, /*is_pq=*/false)));
  *inner.mutable_to_rotate() = ToProto(device.id);
  const DeviceKey old_key = std::exchange(device.key, DeviceKey::KeyGen(/*pq=*/false));
  *inner.mutable_new_key_bag()->mutable_signing() = device.SigningKID();
  inner.mutable_new_key_bag()->mutable_encryption()->set_kid(
      device.key.PublicEncryptionKey().to_string());
  return SignedLink(state, LinkType::USER_DEVICE_ROTATE, inner,
                    {{SigType::INTRODUCING, device.key}, {SigType::PREVIOUSLY_VALID, old_key}});
}

// `approver` adds `added` and approves it in one link.
v1::LinkGeneric AddAndApproveLink(const IChainState& state, const ChainDevice& approver,
                                  const ChainDevice& added) {
  v1::LinkPreimages hidden;
  v1::DeviceName& name = *hidden.mutable_device()->mutable_value();
  name.set_name(added.info.name);
  name.mutable_version()->set_version(1);
  v1::InnerLinkDeviceAddAndApprove inner;
  *inner.mutable_base()->mutable_kid() = approver.SigningKID();
  *inner.mutable_device_name() = sigchain_utils::hide(*hidden.mutable_device());
  *inner.mutable_device_id() = ToProto(added.id);
  inner.mutable_device_type()->set_value(static_cast<int64_t>(added.info.type));
  *inner.mutable_key_bag()->mutable_signing() = added.SigningKID();
  inner.mutable_key_bag()->mutable_encryption()->set_kid(
      added.key.PublicEncryptionKey().to_string());
  return SignedLink(state, LinkType::USER_DEVICE_ADD_AND_APPROVE, inner,
                    {{SigType::PREVIOUSLY_VALID, approver.key}, {SigType::INTRODUCING, added.key}},
                    hidden);
}

// The server adds two devices and rotates the first `rotations` times; then one of the two adds and
// approves `approvals` devices of the server's too. The chains for either approver have the same
// links and signatures.
UserChain ChainOfApprovalsAfterRotations(int rotations, int approvals, bool rotated_approves) {
  const ChainDevice laptop("laptop");
  ChainDevice rotated("rotated");
  const ChainDevice other("other");
  UserChain chain("ada");
  chain.Root(laptop);
  chain.Append(SelfAddedDeviceLink(chain.state(), rotated));
  chain.Append(SelfAddedDeviceLink(chain.state(), other));
  for (int i = 0; i < rotations; ++i) chain.Append(RotationLink(chain.state(), rotated));
  const ChainDevice& approver = rotated_approves ? rotated : other;
  for (int i = 0; i < approvals; ++i) {
    chain.Append(
        AddAndApproveLink(chain.state(), approver, ChainDevice("added " + std::to_string(i))));
  }
  return chain;
}

// A link that adds and approves a device reads its signer in place and copies only its class and
// seqno, never its earlier keys: were it to copy the whole entry, a device of the server's that it
// has rotated a few thousand times would make each such link that it signs cost those thousands of
// keys, and the chain the product of rotations and approvals. At 2,000 of each the rotated signer's
// chain costs what the other's does, within 1.5.
TEST(UserStateCost, ApprovalsByARotatedDeviceCostWhatTheirLinksCost) {
  constexpr int kRotations = 2000;
  constexpr int kApprovals = 2000;
  const double by_rotated = SecondsToVerify(
      ChainOfApprovalsAfterRotations(kRotations, kApprovals, /*rotated_approves=*/true), nullptr);
  const double by_other = SecondsToVerify(
      ChainOfApprovalsAfterRotations(kRotations, kApprovals, /*rotated_approves=*/false), nullptr);
  EXPECT_LT(by_rotated / by_other, 1.5)
      << by_rotated * 1e3 << " ms signed by the device rotated " << kRotations << " times, "
      << by_other * 1e3 << " ms by the other, " << kApprovals << " approvals";
}

// A line of the server's devices: the first adds itself, and each adds and approves the next with
// a generation of its own, boxed for nobody. Every one of those generations is one that the laptop
// should read and lacks, and its maker's standing goes back up the whole line before it ends at a
// device that nobody vouched for. `last`, where given, is set to the device at the end of the line.
UserChain ChainOfServerDevicesInALine(const ChainDevice& laptop, int devices, bool pq = false,
                                      OVDeviceID* last = nullptr) {
  UserChain chain("ada");
  chain.Root(laptop);
  ChainDevice approver("server 0");
  chain.Append(SelfAddedDeviceLink(chain.state(), approver));
  for (int i = 1; i < devices; ++i) {
    ChainDevice added("server " + std::to_string(i));
    const PUK puk(chain.state().GetNextPUKGeneration(), pq);
    chain.Append(ToFetchedLink(
        user_sigchain_maker::device_add_and_approve(
            approver.Ctx(), added.id, added.key, chain.state(),
            user_sigchain_maker::NewPUK(UserKeyAdvertisements(puk)), added.info, {}, std::nullopt),
        /*ctime=*/1'700'000'000'000'000'000 + i));
    approver = std::move(added);
  }
  if (last) *last = approver.id;
  return chain;
}

// What a device hands on, at each approval and rotation, asks of every generation that it lacks
// whether it was owed. Were each answer to walk the line of makers that the server built, one
// hand-on would cost the square of the server's devices: tenfold of them must cost about tenfold.
// The two lines are compared by allocations, not by time: every device that a walk up the line
// steps through is noted in the search, one entry each, so the count follows the steps of the walk.
// A time mixes in what the machine does beside it, and the long line's state outgrows caches that
// the short one fits in.
TEST(UserStateCost, AHandOnCostsWhatTheChainHoldsHoweverLongALineOfMakersTheServerBuilt) {
  constexpr int kFewDevices = 100;
  constexpr int kManyDevices = 10 * kFewDevices;
  constexpr int kCalls = 3;
  const ChainDevice laptop("laptop");
  const auto line = [&](int devices) {
    State state = ChainOfServerDevicesInALine(laptop, devices).LoadWith({laptop.key});
    std::vector<uint32_t> lacking;
    state.GetHeldAccessiblePUKs(laptop.id, user_sigchain::ShouldAllowRevoked::kNo, &lacking);
    EXPECT_EQ(lacking.size(), static_cast<size_t>(devices));
    return state;
  };
  const State short_line = line(kFewDevices);
  const State long_line = line(kManyDevices);
  const auto allocations_to_hand_on = [&](const State& state) {
    const size_t before = ThreadAllocations();
    EXPECT_EQ(state.GetPUKsToHandOn(laptop.id).size(), 1);
    return ThreadAllocations() - before;
  };
  const size_t few = allocations_to_hand_on(short_line);
  const size_t many = allocations_to_hand_on(long_line);
  // The walk itself, not only what a hand-on allocates whatever it reads.
  EXPECT_GE(few, static_cast<size_t>(kFewDevices));
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), kMostForTenfold)
      << few << " allocations beside " << kFewDevices << " devices, " << many << " beside "
      << kManyDevices;

  // A walk that allocates nothing is caught by time, on the long line alone: the hand-on against
  // the newest generation asked alone, whose maker is at the end of the line, so that its walk
  // goes up the whole line. Both read the same keys, so only the walks differ.
  const auto* laptop_entry =
      &long_line.find_device_by_id(laptop.id, user_sigchain::ShouldAllowRevoked::kNo);
  const uint32_t newest = long_line.GetNumPUKs();
  const auto [one, all] = QuickestPerCall(
      kCalls, [&] { EXPECT_FALSE(long_line.IsOwedPUK(*laptop_entry, newest)); },
      [&] { EXPECT_EQ(long_line.GetPUKsToHandOn(laptop.id).size(), 1); });
  EXPECT_LT(all / one, kMostForAllAgainstOne)
      << one * 1e3 << " ms for the newest generation, " << all * 1e3 << " ms to hand on beside "
      << kManyDevices << " devices";
}

// The same line's generations post-quantum, asked of the device at its end: each is older than
// that device, and whether it reaches it depends on every box down the line from its maker. That
// too must be one walk of the line for all of them, as a hand-on or a grant asks.
//
// Not timed at two sizes: the long line's keys outgrow caches that the short line's fit in, and a
// busy machine stretches only the long one. The sizes are compared by allocations, which the walk
// makes only as its vectors double; the time is taken on the long line alone, all of its
// generations asked against one, so that both read the same keys and only the walks differ.
TEST(UserStateCost, WhatIsOwedAtTheEndOfALineCostsWhatTheChainHoldsForPostQuantumGenerations) {
  constexpr int kFewDevices = 100;
  constexpr int kManyDevices = 10 * kFewDevices;
  constexpr int kCalls = 3;
  const ChainDevice laptop("laptop");
  struct EndOfLine {
    State state;
    OVDeviceID last;
    std::vector<uint32_t> lacking;
  };
  const auto line = [&](int devices) {
    EndOfLine end;
    end.state =
        ChainOfServerDevicesInALine(laptop, devices, /*pq=*/true, &end.last).LoadWith({laptop.key});
    end.state.GetHeldAccessiblePUKs(end.last, user_sigchain::ShouldAllowRevoked::kNo, &end.lacking);
    EXPECT_EQ(end.lacking.size(), static_cast<size_t>(devices));
    return end;
  };
  const EndOfLine short_line = line(kFewDevices);
  const EndOfLine long_line = line(kManyDevices);
  // Of every generation that the device lacks, `all`, or of the line's oldest post-quantum one
  // alone, which is asked up the whole line.
  const auto owed = [](const EndOfLine& end, bool all) {
    const user_sigchain::DeviceEntry* device =
        &end.state.find_device_by_id(end.last, user_sigchain::ShouldAllowRevoked::kNo);
    // None of the line's keys is post-quantum, so only the first device's own generation, which is
    // classical, is owed.
    return [at = &end, device, all] {
      if (all) {
        EXPECT_THAT(at->state.OwedPUKs(*device, at->lacking),
                    testing::ElementsAre(at->lacking.front()));
      } else {
        EXPECT_THAT(at->state.OwedPUKs(*device, {at->lacking[1]}), testing::IsEmpty());
      }
    };
  };

  const auto allocations = [](const auto& call) {
    const size_t before = ThreadAllocations();
    call();
    return ThreadAllocations() - before;
  };
  const size_t few = allocations(owed(short_line, /*all=*/true));
  const size_t many = allocations(owed(long_line, /*all=*/true));
  // More beside the longer line, so the walk is counted.
  EXPECT_GT(many, few);
  EXPECT_LT(static_cast<double>(many) / static_cast<double>(few), kMostForTenfoldDoubling)
      << few << " allocations beside " << kFewDevices << " devices, " << many << " beside "
      << kManyDevices;

  const auto [one, all] =
      QuickestPerCall(kCalls, owed(long_line, /*all=*/false), owed(long_line, /*all=*/true));
  EXPECT_LT(all / one, kMostForAllAgainstOne)
      << one * 1e3 << " ms for the oldest post-quantum generation, " << all * 1e3 << " ms for all "
      << kManyDevices << " beside as many devices";
}

}  // namespace
}  // namespace orvane::test
