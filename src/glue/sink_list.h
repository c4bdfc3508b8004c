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
// the list, from inside its call: whoever has been removed by their turn is skipped.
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

  // Leaves a gap, so that a relay under way keeps its place.
  void Remove(Sink* sink) {
    const std::lock_guard lock(state_->mutex);
    std::ranges::replace(state_->sinks, sink, static_cast<Sink*>(nullptr));
  }

  void Clear() {
    const std::lock_guard lock(state_->mutex);
    state_->sinks.clear();
  }

  // Visits every sink, those added on the way too.
  template <typename Visit>
  void Relay(const Visit& visit) const {
    visitFirst(state_, std::numeric_limits<size_t>::max(), visit);
  }

  // Visits the sinks that are registered now.
  template <typename Visit>
  void FanOut(const Visit& visit) const {
    std::unique_lock lock(state_->mutex);
    const size_t count = state_->sinks.size();
    lock.unlock();
    visitFirst(state_, count, visit);
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Sink*> sinks;
  };

  template <typename Visit>
  static void visitFirst(const std::shared_ptr<State>& state, size_t count, const Visit& visit) {
    for (size_t i = 0; i < count; ++i) {
      std::unique_lock lock(state->mutex);
      if (i >= state->sinks.size()) return;
      Sink* sink = state->sinks[i];
      lock.unlock();
      if (sink != nullptr) visit(*sink);
    }
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace WxJqHvCryptoNS
