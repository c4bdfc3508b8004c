#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace WxJqHvCryptoNS {

// The host's sinks of one kind, borrowed, in the order of registration.
//
// Thread-safe, and no sink is called under the lock. A sink may add and remove sinks, or destroy
// the list together with its owner, from inside its call: whoever has been removed by their turn is
// skipped, and a destroyed list has no one left. One visit calls a sink once at most, even one that
// has removed and added itself on the way.
template <typename Sink>
class SinkList {
 public:
  SinkList() = default;
  SinkList(const SinkList&) = delete;
  SinkList& operator=(const SinkList&) = delete;
  ~SinkList() { Clear(); }

  // Ignores null and a sink that is there already.
  void Add(Sink* sink) {
    const std::lock_guard lock(state_->mutex);
    auto& sinks = state_->sinks;
    if (sink != nullptr && std::ranges::find(sinks, sink) == sinks.end()) sinks.push_back(sink);
  }

  // While a visit is under way the sink leaves a gap, so that the visit keeps its place; the last
  // visit to end closes the gaps.
  void Remove(Sink* sink) {
    const std::lock_guard lock(state_->mutex);
    if (state_->visits == 0) {
      std::erase(state_->sinks, sink);
    } else {
      std::ranges::replace(state_->sinks, sink, static_cast<Sink*>(nullptr));
    }
  }

  // Inside a visit, as Remove: everyone leaves a gap, so that sinks added afterwards do not take
  // the places of those the visit has yet to reach or has already called.
  void Clear() {
    const std::lock_guard lock(state_->mutex);
    if (state_->visits == 0) {
      state_->sinks.clear();
    } else {
      std::ranges::fill(state_->sinks, nullptr);
    }
  }

  // The entries held, gaps included.
  size_t Slots() const {
    const std::lock_guard lock(state_->mutex);
    return state_->sinks.size();
  }

  // Visits every sink, those added on the way too, each once.
  template <typename Visit>
  void Relay(const Visit& visit) const {
    visitFirst(/*added_too=*/true, visit);
  }

  // Visits the sinks that are registered now.
  template <typename Visit>
  void FanOut(const Visit& visit) const {
    visitFirst(/*added_too=*/false, visit);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Sink*> sinks;
    size_t visits = 0;  // Under way, on any thread.
  };

  // Counts one visit for as long as it lasts.
  class Visiting {
   public:
    explicit Visiting(State& state) : state_(state) {
      const std::lock_guard lock(state_.mutex);
      ++state_.visits;
      count_ = state_.sinks.size();
    }
    Visiting(const Visiting&) = delete;
    Visiting& operator=(const Visiting&) = delete;
    ~Visiting() {
      const std::lock_guard lock(state_.mutex);
      if (--state_.visits == 0) std::erase(state_.sinks, nullptr);
    }

    // The number of entries when the visit began.
    size_t count() const { return count_; }

   private:
    State& state_;
    size_t count_ = 0;
  };

  template <typename Visit>
  void visitFirst(bool added_too, const Visit& visit) const {
    // A sink may destroy the list, so after this line the loop touches nothing of it but its state.
    const std::shared_ptr<State> state = state_;
    const Visiting visiting(*state);
    const size_t count = added_too ? std::numeric_limits<size_t>::max() : visiting.count();
    std::vector<const Sink*> called;
    for (size_t i = 0; i < count; ++i) {
      std::unique_lock lock(state->mutex);
      if (i >= state->sinks.size()) return;
      Sink* sink = state->sinks[i];
      lock.unlock();
      if (sink == nullptr || std::ranges::find(called, sink) != called.end()) continue;
      called.push_back(sink);
      visit(*sink);
    }
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace WxJqHvCryptoNS
