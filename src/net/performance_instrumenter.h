#pragma once

#include "net/chain_loader_instrumenter.h"
#include "net/meeting_instrumenter.h"
#include "net/net_instrumenter.h"

namespace orvane {

// One user's in-memory counters. The pointers stay valid as long as this object.
class PerformanceInstrumenter {
 public:
  MeetingInstrumenter* GetMeetingInstrumenter() { return &meeting_; }
  NetInstrumenter* GetNetInstrumenter() { return &net_; }
  ChainLoaderInstrumenter* GetChainLoaderInstrumenter() { return &chain_loader_; }

 private:
  MeetingInstrumenter meeting_;
  NetInstrumenter net_;
  ChainLoaderInstrumenter chain_loader_;
};

}  // namespace orvane
