// A device that the server adds to a chain comes under an id that the server chooses, any bytes at
// all. Finding a device by its id must cost the same however many such devices the chain has.

#include <time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>

#include <gmock/gmock.h>

#include "core/clock.h"
#include "sigchain/user_state.h"
#include "testing/chains/server_links.h"
#include "testing/chains/user_chain.h"

namespace orvane::test {
namespace {

using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Ids that a table keyed by the id's bytes, hashed as the standard library hashes strings, files in
// one bucket once it holds `entries` of them: what a server can work out in a second, offline.
std::vector<std::string> IdsSharingABucket(size_t count, size_t entries) {
  std::unordered_map<std::string, uint64_t> same_growth;
  for (size_t i = 0; i < entries; ++i) same_growth.emplace(std::to_string(i), i);
  const size_t buckets = same_growth.bucket_count();
  std::vector<std::string> ids;
  for (uint64_t counter = 0; ids.size() < count; ++counter) {
    std::string id(16, 's');
    std::memcpy(id.data(), &counter, sizeof counter);
    if (std::hash<std::string>{}(id) % buckets == 0) ids.push_back(std::move(id));
  }
  return ids;
}

// The cost of finding the first of `devices` devices that the server has added under ids of its
// choosing, in the state that verifying the chain from scratch leaves.
double SecondsPerLookup(size_t devices) {
  const ChainDevice root("root");
  UserChain chain("ada");
  chain.Root(root);
  std::vector<OVDeviceID> added;
  for (std::string& id : IdsSharingABucket(devices, devices + 1)) {
    ChainDevice device("server " + std::to_string(added.size()));
    device.id = OVDeviceID(std::move(id));
    chain.Append(SelfAddedDeviceLink(chain.state(), device));
    added.push_back(device.id);
  }

  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  State state(chain.uid(), /*is_self=*/true);
  user_builder::Builder::VerifyAndApplyChainUpdate(ctx, *g_systemClock, state, chain.links());
  EXPECT_EQ(state.GetTailHash().hash(), chain.state().GetTailHash().hash());

  constexpr int kLookups = 1000;
  double quickest = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 5; ++pass) {
    const double start = ThreadSeconds();
    for (int i = 0; i < kLookups; ++i)
      EXPECT_NE(state.find_device_by_id_optional(added.front(), ShouldAllowRevoked::kNo), nullptr);
    quickest = std::min(quickest, ThreadSeconds() - start);
  }
  return quickest / kLookups;
}

// A server that picks the ids of the devices it adds could otherwise file them all in one bucket
// of the chain's index, and every lookup would walk it: about 19 us a lookup among 1500 such
// devices, against 1.2 us among 150, when the tables hashed as the standard library does.
TEST(UserStateChosenIds, FindingADeviceCostsTheSameHoweverManyIdsTheServerChose) {
  const double few = SecondsPerLookup(150);
  const double many = SecondsPerLookup(1500);
  // About one if nobody can choose what shares a bucket; about ten if all of them share one.
  EXPECT_LT(many / few, 3) << few * 1e9 << " ns a lookup among 150 devices, " << many * 1e9
                           << " ns among 1500";
}

}  // namespace
}  // namespace orvane::test
