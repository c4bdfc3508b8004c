// Seeds and Kyber768 keys count only if the chain vouches for them.

#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "keys/device_public_keys.h"
#include "sigchain/user_state.h"
#include "testing/chains/snapshot.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

// A post-quantum device, with a post-quantum generation 1 and a classical generation 2.
class KeyMaterialTest : public ::testing::Test {
 protected:
  KeyMaterialTest() {
    chain.UsePostQuantumKeys(true);
    chain.Root(laptop);
    chain.UsePostQuantumKeys(false);
    chain.RotatePUK(laptop);
    state = chain.LoadWith({});
  }

  v1::UserKeyBox BoxOf(const PUK& puk, const DeviceKey& sender) const {
    return puk.BoxForDevice(sender, SigchainDevicePublicKeys(laptop.key));
  }
  PUK TrueKey(uint32_t generation) const { return *chain.state().GetPUKWithSeed(generation); }

  // Adds a generation that advertises `adverts`, whatever its seed.
  void Advertise(const UserKeyAdvertisements& adverts) {
    chain.Append(
        ToFetchedLink(user_sigchain_maker::puk_rotate(laptop.Ctx(), {chain.uid(), laptop.id},
                                                      chain.state(), adverts, {}, {}),
                      1));
    state = chain.LoadWith({});
  }

  // Appends to `state` a generation whose adverts `change` alters, and adds its part.
  template <typename Change>
  Status AddGeneration(Change change) {
    UserKeyAdvertisements adverts{PUK(state.GetNextPUKGeneration(), true)};
    change(adverts);
    const auto parts = user_sigchain_maker::puk_rotate(laptop.Ctx(), {chain.uid(), laptop.id},
                                                       state, adverts, {}, {});
    user_builder::Builder::append_link_internal(state, ToFetchedLink(parts, 1));
    return state.add_pq_part(*parts.puk_pq_part);
  }

  UserChain chain{"ada"};
  ChainDevice laptop{"laptop", DeviceType::DESKTOP, /*pq=*/true};
  State state;
};

TEST_F(KeyMaterialTest, BadBoxesAreReturnedAsErrors) {
  const DeviceKey stranger = DeviceKey::KeyGen(true);
  const auto changed = [&](auto change) {
    v1::UserKeyBox box = chain.boxes()[1];
    change(box);
    return box;
  };
  const std::pair<v1::UserKeyBox, const char*> cases[] = {
      {changed([](auto& box) { box.mutable_ad()->clear_g(); }), "invalid PUK generation=0"},
      {BoxOf(PUK(3, false), laptop.key), "generation=3 (we only know of 2 PUKs total)"},
      {TrueKey(2).BoxForDevice(laptop.key, SigchainDevicePublicKeys(stranger)),
       "invalid UserKeyBox for generation=2"},
      {BoxOf(TrueKey(2), stranger), "cannot find sender device"},
      {BoxOf(PUK(2, false), laptop.key),
       "PUK seed for generation=2 doesn't match KID from the sigchain"},
      {BoxOf(PUK(TrueKey(2).Seed(), 2, /*is_pq=*/true), laptop.key),
       "is PQ but PUK in sigchain is not PQ"},
      {changed([](auto& box) { box.mutable_ad()->mutable_g()->set_value(1); }),
       "during unbox_puk_seed"},
      {changed([](auto& box) { box.mutable_ciphertext()->mutable_value()->back() ^= 1; }),
       "during unbox_puk_seed"},
      {changed([](auto& box) { box.mutable_receiver_key()->set_kid("garbage"); }),
       "during unbox_puk_seed"},
  };
  for (const auto& [box, error] : cases) {
    EXPECT_THAT(state.unbox_puk_seed({laptop.key}, box), FailsWith(ErrorCode::kGeneric, error));
  }
}

// Whoever boxes a seed says whether it is post-quantum, and a device whose key the server holds may
// say it wrongly: the chain decides. The post-quantum seed of generation 1 boxed as classical opens
// as post-quantum with its part, and a record that holds it as classical is read as the chain has
// it.
TEST_F(KeyMaterialTest, ASeedIsAsPostQuantumAsItsGenerationWhateverItsBoxSays) {
  const PUK truth = TrueKey(1);
  ASSERT_TRUE(truth.IsPQ());
  const auto seed =
      state.unbox_puk_seed({laptop.key}, BoxOf(PUK(truth.Seed(), 1, /*is_pq=*/false), laptop.key));
  ASSERT_FALSE(seed.IsError()) << seed.GetError().printf();
  EXPECT_TRUE(seed.GetResult().seed.ad().is_pq());
  EXPECT_TRUE(seed.GetResult().pq_part.has_value());
  ASSERT_THAT(state.save_puk_seed(seed.GetResult()), Succeeds());
  EXPECT_EQ(state.GetPUKWithSeed(1)->EmailKyber768().public_key.to_string(),
            truth.EmailKyber768().public_key.to_string());

  client::PerUserKeyFull written_before = seed.GetResult().seed;
  written_before.mutable_ad()->set_is_pq(false);
  EXPECT_TRUE(PUK(written_before, state.Record().puks(0)).IsPQ());
}

// The oldest seed that the device lacks follows the seeds as they come, in any order, and holds in
// every copy of the state and in its record read back.
TEST_F(KeyMaterialTest, TheFirstSeedLackingFollowsTheSeedsAsTheyCome) {
  chain.RotatePUK(laptop);
  state = chain.LoadWith({});
  const auto first_lacking = [&](const State& held) {
    return held.FirstMissingAccessiblePUK(
        held.find_device_by_id(laptop.id, ShouldAllowRevoked::kNo));
  };
  EXPECT_EQ(first_lacking(state), 1u);
  const std::pair<uint32_t, std::optional<uint32_t>> arrivals[] = {
      {3, 1}, {3, 1}, {1, 2}, {2, std::nullopt}};
  for (const auto& [generation, lacking] : arrivals) {
    SCOPED_TRACE(generation);
    const auto seed = state.unbox_puk_seed({laptop.key}, BoxOf(TrueKey(generation), laptop.key));
    ASSERT_THAT(state.save_puk_seed(seed.GetResult()), Succeeds());
    EXPECT_EQ(first_lacking(state), lacking);
    EXPECT_EQ(first_lacking(State(state)), lacking);
    EXPECT_EQ(first_lacking(State(state.Serialize())), lacking);
    EXPECT_EQ(state.HasAccessiblePUKs(laptop.id), !lacking);
  }
}

TEST_F(KeyMaterialTest, ASeedMustYieldEveryAdvertisedKey) {
  using Adverts = UserKeyAdvertisements;
  const std::pair<std::function<void(Adverts&, const Adverts&)>, const char*> cases[] = {
      {[](Adverts& a, const Adverts& b) { a.email_encryption = b.email_encryption; },
       "email PUK seed for generation="},
      {[](Adverts& a, const Adverts& b) {
         a.email_randomization_commitment = b.email_randomization_commitment;
       },
       "email randomization commitment"},
      {[](Adverts& a, const Adverts& b) {
         a.randomization_commitment = b.randomization_commitment;
       },
       "randomization commitment"},
      {[](Adverts& a, const Adverts& b) {
         a.application_encryption[3] = b.application_encryption[3];
       },
       "puk.application_key[3]"},
      {[](Adverts& a, const Adverts& b) { a.pq_email_encryption = b.pq_email_encryption; },
       "Derived PerUserKeyPQPart hash does not match"},
  };
  for (const auto& [swap_one_part, error] : cases) {
    const PUK puk(chain.state().GetNextPUKGeneration(), /*is_pq=*/true);
    Adverts adverts(puk);
    swap_one_part(adverts, Adverts(PUK(1, true)));
    Advertise(adverts);
    EXPECT_THAT(state.unbox_puk_seed({laptop.key}, BoxOf(puk, laptop.key)),
                FailsWith(ErrorCode::kGeneric, error));
  }
}

TEST_F(KeyMaterialTest, APartFromTheServerIsComparedWithTheSeedKeyByKey) {
  const PUK puk(3, /*is_pq=*/true);
  UserKeyAdvertisements adverts(puk);
  adverts.pq_application_encryption[1] = PUK(1, true).Kyber768()->public_key;
  const auto parts = user_sigchain_maker::puk_rotate(laptop.Ctx(), {chain.uid(), laptop.id},
                                                     chain.state(), adverts, {}, {});
  user_builder::Builder::append_link_internal(state, ToFetchedLink(parts, 1));
  ASSERT_THAT(state.add_pq_part(*parts.puk_pq_part), Succeeds());

  EXPECT_THAT(state.unbox_puk_seed({laptop.key}, BoxOf(puk, laptop.key)),
              FailsWith(ErrorCode::kGeneric,
                        "Derived PQ application key 1 for generation=3 doesn't match PQ part"));
}

TEST_F(KeyMaterialTest, TheSeedRebuildsThePostQuantumPart) {
  EXPECT_FALSE(state.GetPUKPublicHalf(1)->HasPQParts(v1::PUK_PQ_EMAIL));
  const State opened = chain.LoadWith({laptop.key});
  EXPECT_EQ(opened.Record().puks(0).pq_part().SerializeAsString(),
            chain.pq_parts()[0].SerializeAsString());
  EXPECT_FALSE(opened.Record().puks(1).has_pq_part());
}

TEST_F(KeyMaterialTest, APartAttachesOnlyByItsHash) {
  const v1::PerUserKeyPQPart& part = chain.pq_parts()[0];
  const std::string foreign = DeviceKey::KeyGen(true).MaybeGetPQPublicKey()->to_string();
  const std::string before = Snapshot(state);

  v1::PerUserKeyPQPart forged = part;
  forged.mutable_pq_application_encryption(1)->set_key(foreign);
  EXPECT_THAT(
      state.add_pq_part(forged),
      FailsWith(ErrorCode::kGeneric, "Key hash doesn't match for pq_application_encryption[1]"));
  forged.clear_pq_application_encryption_hash();
  EXPECT_THAT(state.add_pq_part(forged),
              FailsWith(ErrorCode::kGeneric, "PQ part with hash not found"));
  forged.clear_pq_email_encryption();
  forged.clear_pq_email_encryption_hash();
  EXPECT_THAT(state.add_pq_part(forged),
              FailsWith(ErrorCode::kInvalidFormat, "pq_email_encryption hash"));
  EXPECT_TRUE(Snapshot(state) == before);

  // The server sends only the keys that were asked for, so a part may arrive in pieces.
  v1::PerUserKeyPQPart mail_only = part, the_rest = part;
  mail_only.clear_pq_encryption();
  mail_only.clear_pq_application_encryption();
  the_rest.clear_pq_email_encryption();
  the_rest.clear_pq_encryption_hash();
  ASSERT_THAT(state.add_pq_part(mail_only), Succeeds());
  EXPECT_FALSE(state.GetPUKPublicHalf(1)->HasPQParts(v1::PUK_PQ_ENCRYPTION));
  // Whether a part adds anything is told without a change: only a piece with a key not held does,
  // and one that adding refuses is refused alike.
  const auto adds = [&](const v1::PerUserKeyPQPart& piece) {
    const ErrorOrResult<bool> weighed = state.adds_pq_part(piece);
    EXPECT_THAT(weighed, Succeeds());
    return !weighed.IsError() && weighed.GetResult();
  };
  EXPECT_FALSE(adds(mail_only));
  EXPECT_TRUE(adds(the_rest));
  EXPECT_TRUE(adds(part));
  EXPECT_THAT(state.adds_pq_part(forged),
              FailsWith(ErrorCode::kInvalidFormat, "pq_email_encryption hash"));
  ASSERT_THAT(state.add_pq_part(the_rest), Succeeds());
  EXPECT_EQ(state.Record().puks(0).pq_part().SerializeAsString(), part.SerializeAsString());
  EXPECT_FALSE(adds(part));
  EXPECT_FALSE(adds(the_rest));
}

TEST_F(KeyMaterialTest, AKyberKeyServesOnePurposeInOneGeneration) {
  const auto add_generation = [&](auto change) { return AddGeneration(change); };
  ASSERT_THAT(state.add_pq_part(chain.pq_parts()[0]), Succeeds());

  EXPECT_THAT(
      add_generation([](auto& adverts) { adverts.pq_email_encryption = adverts.pq_encryption; }),
      FailsWith(ErrorCode::kGeneric, "(old seqno 3)"));
  EXPECT_THAT(add_generation([&](auto& adverts) {
                adverts.pq_encryption = TrueKey(1).EmailKyber768().public_key;
              }),
              FailsWith(ErrorCode::kGeneric, "(old seqno 1)"));
}

// However the part of generation 1 came to be held, a later generation may not reuse its keys.
TEST_F(KeyMaterialTest, AKyberKeyOfAHeldPartIsRefusedAfterAReloadOrASeed) {
  const auto reuse = [&](auto& adverts) {
    adverts.pq_encryption = TrueKey(1).EmailKyber768().public_key;
  };
  const std::pair<const char*, std::function<State()>> ways[] = {
      {"rebuilt from its seed", [&] { return chain.LoadWith({laptop.key}); }},
      {"fetched, then the record reopened",
       [&] {
         State fetched = chain.LoadWith({});
         EXPECT_THAT(fetched.add_pq_part(chain.pq_parts()[0]), Succeeds());
         return State(fetched.Serialize());
       }},
  };
  for (const auto& [way, held] : ways) {
    SCOPED_TRACE(way);
    state = held();
    ASSERT_TRUE(state.Record().puks(0).has_pq_part());
    EXPECT_THAT(AddGeneration(reuse), FailsWith(ErrorCode::kGeneric, "(old seqno 1)"));
  }
}

TEST_F(KeyMaterialTest, ADeviceKeyAttachesOnlyByItsHash) {
  chain.RotateDevice(laptop);
  state = chain.LoadWith({});
  const auto& entry = state.find_device_by_id(laptop.id, ShouldAllowRevoked::kNo);
  v1::Kyber768PublicKey foreign;
  foreign.set_key(DeviceKey::KeyGen(true).MaybeGetPQPublicKey()->to_string());

  EXPECT_THAT(state.add_device_pq_pub_key(foreign),
              FailsWith(ErrorCode::kGeneric, "not found in the sigchain state"));
  EXPECT_TRUE(state.add_device_pq_pub_key({}).IsError());
  // Whether a key adds anything is told without a change, for the keys it belongs to alone; one
  // that adding refuses is refused alike.
  const auto adds = [&](const v1::Kyber768PublicKey& key) {
    const ErrorOrResult<bool> weighed = state.adds_device_pq_pub_key(key);
    EXPECT_THAT(weighed, Succeeds());
    return !weighed.IsError() && weighed.GetResult();
  };
  EXPECT_THAT(state.adds_device_pq_pub_key(foreign),
              FailsWith(ErrorCode::kGeneric, "not found in the sigchain state"));
  ASSERT_THAT(state.add_device_pq_pub_key(chain.device_pq_keys()[0]), Succeeds());
  EXPECT_EQ(entry.previous_keys(0).pq_encryption().key(), chain.device_pq_keys()[0].key());
  EXPECT_FALSE(entry.keys().has_pq_encryption());
  EXPECT_FALSE(adds(chain.device_pq_keys()[0]));
  EXPECT_TRUE(adds(chain.device_pq_keys()[1]));
  ASSERT_THAT(state.add_device_pq_pub_key(chain.device_pq_keys()[1]), Succeeds());
  EXPECT_EQ(SigchainDevicePublicKeys(entry).pq_encryption, laptop.key.MaybeGetPQPublicKey());
  EXPECT_FALSE(adds(chain.device_pq_keys()[1]));

  ChainDevice twin("twin");
  twin.key = DeviceKey(twin.key.GetSigningKeyPair(), twin.key.GetEncryptionKeyPair(),
                       laptop.key.GetPQKeyPair());
  EXPECT_THAT([&] { chain.Add(twin); },
              ThrowsError(ErrorCode::kInvalidSigchain, "reused PQ encryption key"));
}

// Each key that the device gave up still takes its post-quantum key at its own place and still
// sends seed boxes, in a copy of the state, a moved one and one read back from its record.
TEST_F(KeyMaterialTest, EveryEarlierKeyOfADeviceServesInEveryCopyOfTheState) {
  std::vector<DeviceKey> keys = {laptop.key};
  for (int i = 0; i < 3; ++i) {
    chain.RotateDevice(laptop);
    keys.push_back(laptop.key);
  }
  ASSERT_EQ(chain.device_pq_keys().size(), keys.size());
  const State verified = chain.LoadWith({});
  const std::pair<const char*, std::function<State()>> ways[] = {
      {"copied", [&] { return State(verified); }},
      {"moved",
       [&] {
         State copy = verified;
         return State(std::move(copy));
       }},
      {"read back from its record", [&] { return State(verified.Serialize()); }},
  };
  for (const auto& [way, held] : ways) {
    SCOPED_TRACE(way);
    state = held();
    const auto& entry = state.find_device_by_id(laptop.id, ShouldAllowRevoked::kNo);
    ASSERT_EQ(entry.previous_keys_size() + 1, static_cast<int>(keys.size()));
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(i);
      const v1::Kyber768PublicKey& pq_key = chain.device_pq_keys()[i];
      ASSERT_THAT(state.add_device_pq_pub_key(pq_key), Succeeds());
      const int at = static_cast<int>(i);
      EXPECT_EQ((at < entry.previous_keys_size() ? entry.previous_keys(at) : entry.keys())
                    .pq_encryption()
                    .key(),
                pq_key.key());
      EXPECT_FALSE(state.unbox_puk_seed({laptop.key}, BoxOf(TrueKey(2), keys[i])).IsError());
    }
  }
}

// A seed that an earlier state of the same user held is kept by a later one only for a generation
// that advertises the keys that the seed was checked against: not by a chain started again from
// another root, whose generations advertise other keys under the same numbers.
TEST_F(KeyMaterialTest, AHeldSeedIsKeptOnlyWhereTheChainAdvertisesItsKeys) {
  const State held = chain.LoadWith({laptop.key});
  ASSERT_THAT(held.GetPUKWithSeedGenerations(), ::testing::ElementsAre(1, 2));

  chain.RotatePUK(laptop);
  State further = chain.LoadWith({});
  ASSERT_TRUE(further.LacksKeysHeldBy(held));
  further.KeepKeysHeldBy(held);
  EXPECT_THAT(further.GetPUKWithSeedGenerations(), ::testing::ElementsAre(1, 2));
  EXPECT_FALSE(further.LacksKeysHeldBy(held));
  EXPECT_EQ(further.Record().puks(0).pq_part().SerializeAsString(),
            chain.pq_parts()[0].SerializeAsString());
  EXPECT_EQ(further.FirstMissingAccessiblePUK(
                further.find_device_by_id(laptop.id, ShouldAllowRevoked::kNo)),
            3u);
  EXPECT_EQ(State(further.Serialize()).GetPUKWithSeedGenerations(), (std::set<uint32_t>{1, 2}));

  UserChain restarted{"ada"};
  restarted.Root(laptop);
  restarted.RotatePUK(laptop);
  State other = restarted.LoadWith({});
  ASSERT_EQ(other.UserIDString(), held.UserIDString());
  EXPECT_FALSE(other.LacksKeysHeldBy(held));
  other.KeepKeysHeldBy(held);
  EXPECT_TRUE(other.GetPUKWithSeedGenerations().empty());
}

// What a rotation divulges is kept by a later state of the same chain that was answered without
// the list, but not by one that has not applied the rotation, nor by a chain started again.
TEST_F(KeyMaterialTest, ADivulgedGenerationIsKeptOnlyByAChainThatAppliedTheLinksBeforeIt) {
  const UserChain before = chain;
  chain.RotatePUK(laptop, /*divulge=*/{1});
  const State held = chain.LoadWith({});
  ASSERT_EQ(held.GetDivulgedKeyGenerations().generations_size(), 1);

  const auto without_lists = [](const UserChain& from) {
    State state(from.uid(), /*is_self=*/true);
    for (v1::LinkGeneric link : from.links()) {
      link.mutable_preimages()->clear_divulged_seed_gens();
      user_builder::Builder::append_link_internal(state, link);
    }
    return state;
  };
  UserChain restarted{"ada"};
  restarted.Root(laptop);
  restarted.RotatePUK(laptop);
  restarted.RotatePUK(laptop);
  const struct {
    const char* state;
    State loaded;
    int kept;
  } rows[] = {
      {"the same chain, its list hidden", without_lists(chain), 1},
      {"the chain before the rotation", without_lists(before), 0},
      {"a chain started again", without_lists(restarted), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    State loaded = row.loaded;
    EXPECT_EQ(loaded.LacksKeysHeldBy(held), row.kept != 0);
    loaded.KeepKeysHeldBy(held);
    EXPECT_EQ(loaded.GetDivulgedKeyGenerations().generations_size(), row.kept);
    EXPECT_FALSE(loaded.LacksKeysHeldBy(held));
  }
}

}  // namespace
}  // namespace orvane::test
