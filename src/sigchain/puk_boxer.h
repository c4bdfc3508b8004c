// Which per-user key seeds a link boxes for which devices.

#pragma once

#include <optional>
#include <unordered_set>
#include <utility>

#include "core/context.h"
#include "keys/device_key.h"
#include "keys/puk.h"
#include "orvane/ids.h"
#include "platform/bucket_hash.h"
#include "proto/orvaned/v1/key_boxes.pb.h"
#include "sigchain/user_state.h"

namespace orvane {

// One operation for each kind of link. `state` is the chain before the link, with the seeds that
// the acting device can read. A device that the link revokes never gets a box. Where no sender is
// given it is the device key of `ctx`.
class PUKBoxer {
 public:
  using Boxes = v1::PerUserKeySeedBoxes;
  // The ids of devices that the server added are its to choose.
  using DeviceSet = std::unordered_set<OVDeviceID, IdBuckets>;

  explicit PUKBoxer(OVDeviceID own_device) : own_device_(std::move(own_device)) {}

  static Boxes root(const ContextPtr& ctx, const PUK& puk);
  Boxes device_add(const user_sigchain::State& state, const DeviceKey& sender, const PUK& puk,
                   const DeviceSet& revoked) const;
  Boxes puk_rotate(const ContextPtr& ctx, const user_sigchain::State& state, const PUK& puk) const;
  // Also gives the newly approved devices the older generations that the approver can read.
  static Boxes device_approve(const user_sigchain::State& state, const OVDeviceID& approver,
                              const DeviceKey& sender, const std::optional<PUK>& new_puk,
                              const DeviceSet& revoked);
  static Boxes device_revoke(const user_sigchain::State& state, const OVDeviceID& revoker,
                             const DeviceKey& sender, const std::optional<PUK>& new_puk,
                             const DeviceSet& revoked);
  // The new key of this device gets all that the old one could read; the old one gets nothing.
  Boxes device_rotate(const user_sigchain::State& state, const PUK& puk,
                      const DeviceKey& new_key) const;
  Boxes device_add_and_approve(const ContextPtr& ctx, const user_sigchain::State& state,
                               const DeviceKey& added_key, const std::optional<PUK>& new_puk,
                               const DeviceSet& revoked) const;

 private:
  OVDeviceID own_device_;
};

}  // namespace orvane
