#include "glue/sink_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace WxJqHvCryptoNS {
namespace {

using testing::ElementsAre;

struct Sink {
  std::string name;
  std::function<void()> on_call = [] {};
};

// What a bridge is to its list: the list dies with it.
struct Owner {
  SinkList<Sink> sinks;
};

std::vector<std::string> Visit(const SinkList<Sink>& sinks, bool added_too) {
  std::vector<std::string> called;
  const auto visit = [&](Sink& sink) {
    called.push_back(sink.name);
    sink.on_call();
  };
  added_too ? sinks.Relay(visit) : sinks.FanOut(visit);
  return called;
}

TEST(SinkList, ASinkMayDestroyTheListsOwnerFromInsideItsCall) {
  for (const bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "Relay" : "FanOut");
    auto owner = std::make_unique<Owner>();
    Sink first{"first", [&] { owner.reset(); }}, second{"second"};
    owner->sinks.Add(&first);
    if (!relay) owner->sinks.Add(&second);

    EXPECT_THAT(Visit(owner->sinks, relay), ElementsAre("first"));
    EXPECT_EQ(owner, nullptr);
  }
}

TEST(SinkList, ASinkThatRemovesAndAddsItselfIsCalledOnce) {
  for (const bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "Relay" : "FanOut");
    SinkList<Sink> sinks;
    Sink a{"a"}, b{"b"};
    bool moved = false;
    a.on_call = [&] {
      if (std::exchange(moved, true)) return;
      sinks.Remove(&a);
      sinks.Add(&a);
    };
    sinks.Add(&a);
    sinks.Add(&b);
    EXPECT_THAT(Visit(sinks, relay), ElementsAre("a", "b"));
    EXPECT_THAT(Visit(sinks, relay), ElementsAre("b", "a"));
  }
}

TEST(SinkList, ARemovedSinkLeavesNoGapOnceNoVisitIsUnderWay) {
  SinkList<Sink> sinks;
  Sink a{"a"}, b{"b"}, c{"c"};
  // A host that opens and closes a window a thousand times.
  for (int i = 0; i < 1000; ++i) {
    sinks.Add(&a);
    sinks.Remove(&a);
  }
  EXPECT_EQ(sinks.Slots(), 0);

  // Inside a visit the places stay, so the visit neither skips nor repeats anyone.
  sinks.Add(&a);
  sinks.Add(&b);
  sinks.Add(&c);
  a.on_call = [&] {
    sinks.Remove(&a);
    sinks.Remove(&b);
    EXPECT_EQ(sinks.Slots(), 3);
  };
  EXPECT_THAT(Visit(sinks, /*added_too=*/true), ElementsAre("a", "c"));
  EXPECT_EQ(sinks.Slots(), 1);

  // Nor does a visit inside another close the gaps under the outer one.
  a.on_call = [] {};
  sinks.Add(&a);
  sinks.Add(&b);
  c.on_call = [&] {
    sinks.Remove(&c);
    EXPECT_THAT(Visit(sinks, /*added_too=*/false), ElementsAre("a", "b"));
  };
  EXPECT_THAT(Visit(sinks, /*added_too=*/false), ElementsAre("c", "a", "b"));
  EXPECT_EQ(sinks.Slots(), 2);
}

// A sink that ends the module and starts it again, with the sinks in another order, inside its
// call.
TEST(SinkList, ASinkThatClearsAndAddsAgainIsNotCalledTwice) {
  SinkList<Sink> sinks;
  Sink a{"a"}, b{"b"};
  sinks.Add(&a);
  sinks.Add(&b);
  bool restarted = false;
  a.on_call = [&] {
    if (std::exchange(restarted, true)) return;
    sinks.Clear();
    sinks.Add(&b);
    sinks.Add(&a);
  };
  EXPECT_THAT(Visit(sinks, /*added_too=*/false), ElementsAre("a"));
  EXPECT_EQ(sinks.Slots(), 2);
  EXPECT_THAT(Visit(sinks, /*added_too=*/false), ElementsAre("b", "a"));
}

}  // namespace
}  // namespace WxJqHvCryptoNS
