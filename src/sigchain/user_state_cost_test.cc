// What verifying a chain, and taking in what the server hands out beside it, costs as the chain
// grows. The server can make every one of these links with a device that it adds, so tenfold links
// must cost about tenfold, never a hundredfold.

#include <time.h>

#include <algorithm>
#include <limits>

#include <gmock/gmock.h>

#include "core/clock.h"
#include "sigchain/user_state.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/allocations.h"

namespace orvane::test {
namespace {

using user_sigchain::State;

constexpr int kFew = 60;
constexpr int kMany = 10 * kFew;
// Tenfold the links, with room for what grows by a logarithm (tables that double).
constexpr double kMostForTenfold = 15;

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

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

}  // namespace
}  // namespace orvane::test
