// Alice grants her assistant access to her past mail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/key_access_error.h"
#include "core/proto_util.h"
#include "core/str_cat.h"
#include "keys/pgk.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "testing/chains/server_links.h"
#include "testing/device/correspondents.h"
#include "testing/host/pump.h"
#include "testing/runtime/errors.h"
#include "user/user.h"

namespace orvane::wmail {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr char kBoxesPath[] = "getDelegateKeyBoxes";

class DelegateTest : public testing::Test, public Correspondents {
 protected:
  DelegateTest() {
    desktop.Provision();
    laptop.actor().RotatePUK(laptop.Ctx(), /*divulge=*/{1}).GetResultOrRethrow();
  }

  static Status Grant(TestDevice& owner, const std::string& name, const std::string& fingerprint) {
    return owner.actor().GrantDelegateHistoricalAccess(owner.Ctx(), At(name).str(), fingerprint,
                                                       std::nullopt);
  }

  Status GrantAssistant() { return Grant(laptop, "dana", Find("dana").at(0).get_fingerprint()); }

  static EmailEntityWithSecrets SecretsOf(TestDevice& owner, TestDevice& delegate) {
    const std::string id = EncodeForExternal(owner.LoadLatest()->ToEmailEntityID());
    return *delegate.gctx()
                ->GetEmailKeyFinder()
                ->GetEntityWithSecretsFromIdBatch(delegate.Ctx(), {{id, {}}})
                .at(id)
                .GetResultOrRethrow();
  }

  static EmailSeed Seed(const EmailEntityWithSecrets& entity, uint32_t generation) {
    return entity.get_seed_by_kid(make_kid(KeyType::PER_USER_EMAIL_SEED, generation));
  }

  const UserID dana = Enroll("dana");
  TestDevice desktop{server, dana, {.name = "Desktop", .clock = &clock}};
  SigchainEmailKeyFinder& danas_finder = InstallFinder(desktop);
};

TEST_F(DelegateTest, ReadsThePastGenerationsButNotTheNextOne) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const UserPtr owner = laptop.LoadLatest();
  ASSERT_EQ(owner->GetCurrentPUKGeneration(), 3u);

  const EmailEntityWithSecrets delegated = SecretsOf(laptop, desktop);
  EXPECT_EQ(delegated.get_normalized_address(), At("alice"));
  for (const uint32_t generation : {1, 2}) {
    EXPECT_EQ(Seed(delegated, generation).X25519().PublicKey(),
              owner->GetPUKPublicHalf(generation)->EmailEncryptionKey());
  }
  EXPECT_THROW(Seed(delegated, 3), KeyAccessError);
  EXPECT_THROW(delegated.get_current_signing_keypair(), ClientException);
  EXPECT_GT(delegated.get_divulged_key_gens().ByteSizeLong(), 0u);
}

TEST_F(DelegateTest, KeepsTheSeedsUntilAChainGrowsOrItIsTold) {
  // Before any grant Dana is no delegate of Alice's, and each asking asks the server again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(SecretsOf(laptop, desktop), ClientException);
    EXPECT_EQ(danas_finder.DelegateBoxCacheSize(), 0u);
  }
  EXPECT_EQ(server.CallCount(kBoxesPath), 2u);

  // The grant is boxed for a key that the desktop has not heard of yet.
  TestDevice tablet(server, dana, {.name = "Tablet", .clock = &clock});
  tablet.Provision();
  ASSERT_THAT(GrantAssistant(), Succeeds());
  desktop.Load(LoadUserArg(alice).SetForceLatest());
  EXPECT_TRUE(SecretsOf(laptop, desktop).has_key_generation(1));

  danas_finder.ClearDelegateBoxCache();
  EXPECT_EQ(danas_finder.DelegateBoxCacheSize(), 0u);
  SecretsOf(laptop, desktop);
  EXPECT_EQ(server.CallCount(kBoxesPath), 4u);
}

// No lock is held across the fetch: a read, which its caller may give up, does not wait for
// another's unanswered one; and a Clear meanwhile is not undone by the answer that was on its way.
TEST_F(DelegateTest, AReadDoesNotWaitForAnotherReadsFetch) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const std::string id = EncodeForExternal(laptop.LoadLatest()->ToEmailEntityID());
  const auto read = [&](const ContextPtr& ctx) {
    return danas_finder.GetEntityWithSecretsFromIdBatch(ctx, {{id, {}}}).at(id);
  };
  desktop.app().web.Inject(WebLink::Fault::kHoldRequest, kBoxesPath);
  test::Job held([&] { return read(desktop.Ctx()); });
  ASSERT_TRUE(desktop.app().web.WaitForHeld(1));

  test::Job second([&] { return read(desktop.Ctx()); });
  PumpUntil([&] { return second.IsDone(); }, "the second read");
  EXPECT_THAT(second.Get(), Succeeds());

  danas_finder.ClearDelegateBoxCache();
  desktop.app().web.Release();
  EXPECT_THAT(held.Get(), Succeeds());
  EXPECT_EQ(danas_finder.DelegateBoxCacheSize(), 0u);
}

// The server adds a box of its own making for a generation that Alice granted: one that holds
// another seed, or one that does not open. Each box stands on its own: the genuine one still
// opens, wherever the server puts the other, and a planted seed alone is never taken.
TEST_F(DelegateTest, ASeedPlantedByTheServerIsNotUsed) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const UserPtr owner = laptop.LoadLatest();
  v1::PerGroupKeyBox wrong_seed =
      PGK(/*generation=*/2, /*is_pq=*/false)
          .BoxForMember(Curve25519KeyPair::KeyGen(), *desktop.LoadLatest()->GetPUKPublicHalf(1),
                        dana,
                        /*classical_only=*/false);
  v1::PerGroupKeyBox unopenable = wrong_seed;
  unopenable.mutable_ciphertext()->mutable_value()->front() ^= 1;
  const struct {
    const char* name;
    v1::PerGroupKeyBox box;
  } planted[] = {{"another seed", wrong_seed}, {"does not open", unopenable}};
  for (const auto& [name, box] : planted) {
    for (const bool first : {false, true}) {
      SCOPED_TRACE(StrCat(name, first ? ", first" : ", last"));
      server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [&box, first](auto& response) {
        auto& boxes = *response.mutable_boxes()->mutable_boxes();
        *boxes.Add() = box;
        if (first) std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
      });
      danas_finder.ClearDelegateBoxCache();
      const EmailEntityWithSecrets delegated = SecretsOf(laptop, desktop);
      for (const uint32_t generation : {1, 2}) {
        EXPECT_EQ(Seed(delegated, generation).X25519().PublicKey(),
                  owner->GetPUKPublicHalf(generation)->EmailEncryptionKey());
      }
    }
  }

  server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [&](auto& response) {
    response.mutable_boxes()->clear_boxes();
    *response.mutable_boxes()->add_boxes() = wrong_seed;
  });
  danas_finder.ClearDelegateBoxCache();
  EXPECT_THAT([&] { Seed(SecretsOf(laptop, desktop), 2); },
              ThrowsError<KeyAccessError>(ErrorCode::kKeyUnavailable, "does not match"));
}

// Alice grants Dana her past mail twice: once, and again after Dana's phone made her a new key
// whose box for the desktop the server keeps back. The second grant is boxed for that key, which
// the desktop cannot open; the first grant's boxes still open there, in whatever order the server
// sends the two.
TEST_F(DelegateTest, ALaterGrantThatThisDeviceCannotOpenLeavesTheEarlierOneReadable) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  TestDevice phone(server, dana, {.name = "Phone", .clock = &clock});
  phone.Provision();
  desktop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t withheld = phone.LoadLatest()->GetCurrentPUKGeneration();
  server.TamperWithUser(dana, [withheld](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    for (int i = boxes.size() - 1; i >= 0; --i) {
      if (boxes[i].ad().g().value() == withheld) boxes.DeleteSubrange(i, 1);
    }
  });
  ASSERT_FALSE(desktop.LoadLatest()->GetPUKWithSeed(withheld));
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const UserPtr owner = laptop.LoadLatest();

  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "the later grant first" : "as granted");
    server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [reversed](auto& response) {
      auto& boxes = *response.mutable_boxes()->mutable_boxes();
      if (reversed) std::reverse(boxes.begin(), boxes.end());
    });
    danas_finder.ClearDelegateBoxCache();
    const EmailEntityWithSecrets delegated = SecretsOf(laptop, desktop);
    for (const uint32_t generation : {1, 2}) {
      EXPECT_EQ(Seed(delegated, generation).X25519().PublicKey(),
                owner->GetPUKPublicHalf(generation)->EmailEncryptionKey())
          << generation;
    }
    // Only the second grant brought generation 3, boxed for the key that the desktop lacks.
    EXPECT_THROW(Seed(delegated, 3), KeyAccessError);
  }
}

// The server can name Dana any number of real users, and answer the fetch of their boxes for her
// with a box of its own making, which opens nothing. She keeps only the latest few of those
// answers, however many users it names; the user whose box did open is kept beside them.
TEST_F(DelegateTest, UsersWhoseBoxesOpenNothingAreKeptOnlyAFew) {
  const v1::PerGroupKeyBox planted =
      PGK(/*generation=*/1, /*is_pq=*/false)
          .BoxForMember(Curve25519KeyPair::KeyGen(), *desktop.LoadLatest()->GetPUKPublicHalf(1),
                        dana,
                        /*classical_only=*/false);
  ASSERT_THAT(GrantAssistant(), Succeeds());
  EXPECT_TRUE(SecretsOf(laptop, desktop).has_key_generation(1));

  server.Tamper<v1::GetDelegateKeyBoxesResponse>(
      kBoxesPath, [planted](auto& response) { *response.mutable_boxes()->add_boxes() = planted; });
  constexpr size_t kKept = DelegateBoxCache::kMaxEntriesWithoutSeed;
  std::vector<std::string> strangers;
  const auto open = [&](const std::string& id) {
    danas_finder.GetEntityWithSecretsFromIdBatch(desktop.Ctx(), {{id, {}}});
  };
  for (size_t i = 0; i < kKept + 8; ++i) {
    const UserID stranger = Enroll(StrCat("stranger", i));
    server.Provision(stranger, ChainDevice("Phone"));
    strangers.push_back(EncodeForExternal(desktop.Load(LoadUserArg(stranger))->ToEmailEntityID()));
    clock.Advance(1s);
    open(strangers.back());
  }
  EXPECT_EQ(danas_finder.DelegateBoxCacheSize(), kKept + 1);

  // The latest answers are still used as they stand; the first were forgotten.
  const size_t fetches = server.CallCount(kBoxesPath);
  open(strangers.back());
  EXPECT_EQ(server.CallCount(kBoxesPath), fetches);
  open(strangers.front());
  EXPECT_EQ(server.CallCount(kBoxesPath), fetches + 1);
  EXPECT_EQ(danas_finder.DelegateBoxCacheSize(), kKept + 1);

  server.Behave(kBoxesPath);
  EXPECT_TRUE(SecretsOf(laptop, desktop).has_key_generation(1));
  EXPECT_EQ(server.CallCount(kBoxesPath), fetches + 1);
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The server hands out boxes for any generations it likes, as many as it likes. With `junk` boxes
// for generations that are all a multiple of the bucket count that a table of them grows to, the
// quickest of a few fetches and reads of the delegated seeds.
TEST_F(DelegateTest, BoxesForGenerationsThatTheServerChoosesCostWhatTheyHold) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const auto seconds_to_read = [&](uint32_t junk) {
    std::unordered_map<uint32_t, const v1::PerGroupKeyBox*> same_growth;
    for (uint32_t i = 0; i < junk + 2; ++i) same_growth.emplace(i, nullptr);
    const auto buckets = static_cast<uint32_t>(same_growth.bucket_count());
    server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [=](auto& response) {
      for (uint32_t i = 1; i <= junk; ++i)
        response.mutable_boxes()->add_boxes()->mutable_ad()->mutable_g()->set_value(i * buckets);
    });
    double quickest = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 3; ++pass) {
      danas_finder.ClearDelegateBoxCache();
      const double start = ThreadSeconds();
      EXPECT_TRUE(SecretsOf(laptop, desktop).has_key_generation(1));
      quickest = std::min(quickest, ThreadSeconds() - start);
    }
    return quickest;
  };
  const double few = seconds_to_read(2000);
  const double many = seconds_to_read(20000);
  // About ten if each box costs the same; far more if they all share one bucket.
  EXPECT_LT(many / few, 25) << few * 1e3 << " ms with 2000 boxes, " << many * 1e3
                            << " ms with 20000";
}

// Boxes for a generation that Alice never granted, as many as the server likes: for a key that Dana
// holds, each would cost a key exchange to open; for one that she lacks, nothing. Only a few of a
// generation are opened, so the first cost about what the second do.
TEST_F(DelegateTest, ManyBoxesOfOneGenerationCostNoMoreThanBoxesForAKeyThatIsLacking) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  const uint32_t ungranted = laptop.LoadLatest()->GetCurrentPUKGeneration();
  const auto seconds_to_read = [&](uint32_t receiver_generation) {
    v1::PerGroupKeyBox box = PGK(ungranted, /*is_pq=*/false)
                                 .BoxForMember(Curve25519KeyPair::KeyGen(),
                                               *desktop.LoadLatest()->GetPUKPublicHalf(1), dana,
                                               /*classical_only=*/false);
    box.set_receiver_key_generation(receiver_generation);
    server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [box](auto& response) {
      for (int i = 0; i < 1000; ++i) *response.mutable_boxes()->add_boxes() = box;
    });
    double quickest = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 3; ++pass) {
      danas_finder.ClearDelegateBoxCache();
      const double start = ThreadSeconds();
      const EmailEntityWithSecrets delegated = SecretsOf(laptop, desktop);
      quickest = std::min(quickest, ThreadSeconds() - start);
      EXPECT_TRUE(delegated.has_key_generation(1));
      EXPECT_THROW(Seed(delegated, ungranted), KeyAccessError);
    }
    return quickest;
  };
  const double held = seconds_to_read(1);
  const double lacking = seconds_to_read(0);
  EXPECT_LT(held / lacking, 3) << held * 1e3 << " ms with 1000 boxes for a key held, "
                               << lacking * 1e3 << " ms for a key lacking";
}

TEST_F(DelegateTest, AnUnapprovedDeviceIsToldWhoCanApproveIt) {
  ASSERT_THAT(GrantAssistant(), Succeeds());
  TestDevice tablet(server, dana, {.name = "Tablet", .clock = &clock});
  tablet.Provision();
  InstallFinder(tablet);

  const EmailEntityWithSecrets delegated = SecretsOf(laptop, tablet);
  for (const uint32_t generation : {1, 2}) {
    EXPECT_THAT([&] { Seed(delegated, generation); },
                ThrowsError<KeyAccessError>(ErrorCode::kNeedsDeviceApproval));
  }
  desktop.Review();
  tablet.LoadLatest();
  EXPECT_TRUE(SecretsOf(laptop, tablet).has_key_generation(1));
}

TEST_F(DelegateTest, NothingIsGrantedWithoutTheRightFingerprint) {
  EXPECT_THAT(Grant(laptop, "dana", ""), FailsWith(ErrorCode::kGeneric, "cannot be empty"));
  EXPECT_THAT(Grant(laptop, "dana", Find("bob").at(0).get_fingerprint()),
              FailsWith(ErrorCode::kFingerprintMismatch));
  EXPECT_THAT(Grant(laptop, "outsider", "1234"), FailsWith(ErrorCode::kFingerprintMismatch));
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);
}

TEST_F(DelegateTest, PostQuantumSeedsGoOnlyToAPostQuantumDelegate) {
  TestDevice owner(server, Enroll("erin"), {.pq = true, .clock = &clock});
  TestDevice delegate(server, Enroll("frank"), {.pq = true, .clock = &clock});
  for (TestDevice* device : {&owner, &delegate}) {
    device->Provision();
    InstallFinder(*device);
  }
  EXPECT_THAT(Grant(owner, "dana", Find("dana").at(0).get_fingerprint()),
              FailsWith(ErrorCode::kPostQuantumMismatch));

  const auto advertised = Find("erin").at(0).get_latest_pqc_encryption_key().get_public_key();
  ASSERT_THAT(Grant(owner, "frank", Find("frank").at(0).get_fingerprint()), Succeeds());
  EXPECT_EQ(Seed(SecretsOf(owner, delegate), 1).Kyber768().public_key, advertised);
}

// A device of the owner's since revoked, whose key the server holds, knows her seeds, and may box
// one for her delegate as though it were classical. The delegate takes it as her chain has it.
TEST_F(DelegateTest, ADelegatedSeedIsAsPostQuantumAsTheOwnersChainSays) {
  TestDevice owner(server, Enroll("erin"), {.pq = true, .clock = &clock});
  TestDevice delegate(server, Enroll("frank"), {.pq = true, .clock = &clock});
  for (TestDevice* device : {&owner, &delegate}) {
    device->Provision();
    InstallFinder(*device);
  }
  ASSERT_THAT(Grant(owner, "frank", Find("frank").at(0).get_fingerprint()), Succeeds());
  const EmailSeed known = owner.LoadLatest()->GetPUKWithSeed(1)->GetEmailPUK();
  const v1::PerGroupKeyBox planted =
      PGK(known.get_seed_or_throw(), /*generation=*/1, /*is_pq=*/false)
          .BoxForMember(Curve25519KeyPair::KeyGen(), *delegate.LoadLatest()->GetPUKPublicHalf(1),
                        delegate.uid(), /*classical_only=*/false);
  server.Tamper<v1::GetDelegateKeyBoxesResponse>(kBoxesPath, [planted](auto& response) {
    response.mutable_boxes()->clear_boxes();
    *response.mutable_boxes()->add_boxes() = planted;
  });

  const auto advertised = owner.LoadLatest()->GetPUKPublicHalf(1)->PQEmailEncryptionKey();
  EXPECT_EQ(Seed(SecretsOf(owner, delegate), 1).Kyber768().public_key, advertised);
}

// A device that the server added brought a key that it boxed for nobody, and the server revoked
// it. The owner still grants the past mail whose keys she holds, and her delegate reads it; the
// answer names the generation left out, which no later grant can bring.
TEST_F(DelegateTest, AKeyThatTheServerBoxedForNobodyIsLeftOutOfAGrant) {
  TestDevice owner(server, Enroll("erin"), {.clock = &clock});
  UserChain chain = server.Provision(owner.uid(), owner.identity());
  const ChainDevice added("Server desktop");
  chain.Append(SelfAddedDeviceLink(chain.state(), added));
  chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
  server.Import(chain);
  InstallFinder(owner);
  owner.Review();

  ASSERT_THAT(Grant(owner, "dana", Find("dana").at(0).get_fingerprint()),
              FailsWith(ErrorCode::kNotDecryptable,
                        "delegate access was granted without the mail keys of generation 2, "
                        "which this device does not hold (nobody boxed them for this device, so "
                        "no grant from it can hand them on)"));
  const EmailEntityWithSecrets delegated = SecretsOf(owner, desktop);
  EXPECT_EQ(Seed(delegated, 1).X25519().PublicKey(),
            owner.LoadLatest()->GetPUKPublicHalf(1)->EmailEncryptionKey());
  EXPECT_THROW(Seed(delegated, 2), KeyAccessError);
}

// The owner lacks two generations: one that a device of the server's brought and boxed for nobody,
// and one whose box the server keeps back, made by her phone. The answer says of each whether a
// later grant can bring it.
TEST_F(DelegateTest, AGrantsAnswerSaysOfEachGenerationLeftOutWhetherItCanStillCome) {
  TestDevice owner(server, Enroll("erin"), {.clock = &clock});
  UserChain chain = server.Provision(owner.uid(), owner.identity());
  const ChainDevice added("Server desktop"), phone("Phone");
  chain.Append(SelfAddedDeviceLink(chain.state(), added));
  chain.Append(ServerRevokeLink(chain.state(), {added.id}, /*time=*/1));
  const uint32_t nobodys = chain.state().GetNumPUKs();
  chain.Add(phone);
  chain.Approve(owner.identity());
  chain.RotatePUK(phone);
  const uint32_t withheld = chain.state().GetNumPUKs();
  chain.RotatePUK(owner.identity());
  server.Import(chain);
  server.TamperWithUser(owner.uid(), [withheld](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    for (int i = boxes.size() - 1; i >= 0; --i) {
      if (boxes[i].ad().g().value() == withheld) boxes.DeleteSubrange(i, 1);
    }
  });
  InstallFinder(owner);
  owner.Review();

  EXPECT_THAT(Grant(owner, "dana", Find("dana").at(0).get_fingerprint()),
              FailsWith(ErrorCode::kNotDecryptable,
                        StrCat("delegate access was granted without the mail keys of generations ",
                               nobodys, ", ", withheld,
                               ", which this device does not hold (grant again once it holds "
                               "generation ",
                               withheld, "; nobody boxed generation ", nobodys,
                               " for this device, so no grant from it can hand it on)")));
}

// The desk makes a post-quantum generation; the phone, whose key is classical, joins after it and
// the desk approves it, so the phone is boxed none of that generation. The phone then approves the
// owner's tablet and hands on only what it holds. The tablet's grant leaves that generation out,
// and its answer says that no grant from the tablet can hand it on.
TEST_F(DelegateTest, AGrantsAnswerSaysNobodyBoxedAGenerationThatTheApproverNeverHeld) {
  TestDevice owner(server, Enroll("ida"), {.name = "Tablet", .pq = true, .clock = &clock});
  const ChainDevice desk("Desk", DeviceType::DESKTOP, /*pq=*/true),
      phone("Phone", DeviceType::PHONE, /*pq=*/false);
  UserChain chain = server.Provision(owner.uid(), desk);
  chain.UsePostQuantumKeys(true);
  chain.RotatePUK(desk);
  const uint32_t made = chain.state().GetNumPUKs();
  chain.UsePostQuantumKeys(false);
  chain.Add(phone);
  chain.Approve(desk);
  chain.Add(owner.identity());
  chain.Approve(phone);
  server.Import(chain);
  // This chain boxes from every seed it made; the phone itself had none of that generation to box.
  server.TamperWithUser(owner.uid(), [made](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    for (int i = boxes.size() - 1; i >= 0; --i) {
      if (boxes[i].ad().g().value() == made) boxes.DeleteSubrange(i, 1);
    }
  });
  InstallFinder(owner);
  owner.Review();
  ASSERT_FALSE(owner.LoadLatest()->GetPUKWithSeed(made));
  // The tablet holds post-quantum generations too: only a delegate with a post-quantum key can be
  // boxed them.
  TestDevice delegate(server, Enroll("frank"), {.pq = true, .clock = &clock});
  delegate.Provision();
  InstallFinder(delegate);

  EXPECT_THAT(
      Grant(owner, "frank", Find("frank").at(0).get_fingerprint()),
      FailsWith(ErrorCode::kNotDecryptable,
                StrCat("delegate access was granted without the mail keys of generation ", made,
                       ", which this device does not hold (nobody boxed them for this "
                       "device, so no grant from it can hand them on)")));
}

// The server keeps back the laptop's box of a generation that the phone made, and goes on keeping
// it back. The grant hands on every other generation, and its answer names the one left out, so
// that the host knows what the delegate cannot read, and that a grant made again may bring it.
TEST_F(DelegateTest, AGenerationWhoseBoxTheServerKeepsBackIsNamedInTheGrantsAnswer) {
  TestDevice phone(server, alice, {.name = "Phone", .clock = &clock});
  phone.Provision();
  laptop.Review();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  const uint32_t withheld = phone.LoadLatest()->GetCurrentPUKGeneration();
  ASSERT_THAT(phone.actor().RotatePUK(phone.Ctx(), {}), Succeeds());
  server.TamperWithUser(alice, [withheld](v1::SigchainBatchResult& result) {
    auto& boxes = *result.mutable_response()->mutable_puk_seeds();
    for (int i = boxes.size() - 1; i >= 0; --i) {
      if (boxes[i].ad().g().value() == withheld) boxes.DeleteSubrange(i, 1);
    }
  });

  const Status granted = GrantAssistant();
  ASSERT_THAT(
      granted,
      FailsWith(ErrorCode::kNotDecryptable,
                StrCat("delegate access was granted without the mail keys of generation ", withheld,
                       ", which this device does not hold (grant again once it holds "
                       "them)")));
  EXPECT_EQ(granted.GetError().get_info_as<KeyAccessErrorExceptionInfo>()->get_key_generation(),
            withheld);
  const UserPtr owner = laptop.LoadLatest();
  const uint32_t rotated = owner->GetCurrentPUKGeneration();
  ASSERT_GT(rotated, withheld + 1);
  const EmailEntityWithSecrets delegated = SecretsOf(laptop, desktop);
  for (uint32_t generation = 1; generation < rotated; ++generation) {
    if (generation == withheld) {
      EXPECT_THROW(Seed(delegated, generation), KeyAccessError);
    } else {
      EXPECT_EQ(Seed(delegated, generation).X25519().PublicKey(),
                owner->GetPUKPublicHalf(generation)->EmailEncryptionKey())
          << generation;
    }
  }
}

}  // namespace
}  // namespace orvane::wmail
