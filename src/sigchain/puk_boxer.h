// Which per-user key seeds a link boxes for which devices.

#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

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
//
// Each other device is boxed for on its own keys as the chain holds them. One whose keys are not
// there (a post-quantum key that the server has not sent) or are no keys (the server may add a
// device of its own, with a key that does not parse or is of low order) gets no box, nor does a
// device without a post-quantum key get one of a post-quantum generation: it is named in
// `left_out`, and the others still get theirs. The sending device's own entry is no such case: its
// keys failing throws.
class PUKBoxer {
 public:
  using Boxes = v1::PerUserKeySeedBoxes;
  // The ids of devices that the server added are its to choose.
  using DeviceSet = std::unordered_set<OVDeviceID, IdBuckets>;
  struct LeftOut {
    OVDeviceID device;
    std::string why;  // holds public keys and hashes only
  };
  using LeftOuts = std::vector<LeftOut>;
  // Who gets a new generation of a link.
  enum class Readers {
    kEntitledNow,  // the active devices that lockdown mode admits before the link
    kAllActive,    // every active device: the link approves them all
  };

  explicit PUKBoxer(OVDeviceID own_device) : own_device_(std::move(own_device)) {}

  static Boxes root(const ContextPtr& ctx, const PUK& puk);
  Boxes device_add(const user_sigchain::State& state, const DeviceKey& sender, const PUK& puk,
                   const DeviceSet& revoked, LeftOuts* left_out = nullptr) const;
  Boxes puk_rotate(const ContextPtr& ctx, const user_sigchain::State& state, const PUK& puk,
                   LeftOuts* left_out = nullptr) const;
  // Also gives the newly approved devices the older generations that the approver can read.
  static Boxes device_approve(const user_sigchain::State& state, const OVDeviceID& approver,
                              const DeviceKey& sender, const std::optional<PUK>& new_puk,
                              const DeviceSet& revoked, LeftOuts* left_out = nullptr);
  static Boxes device_revoke(const user_sigchain::State& state, const OVDeviceID& revoker,
                             const DeviceKey& sender, const std::optional<PUK>& new_puk,
                             const DeviceSet& revoked, LeftOuts* left_out = nullptr);
  // The new key of this device gets all that the old one could read; the old one gets nothing.
  Boxes device_rotate(const user_sigchain::State& state, const PUK& puk, const DeviceKey& new_key,
                      LeftOuts* left_out = nullptr) const;
  Boxes device_add_and_approve(const ContextPtr& ctx, const user_sigchain::State& state,
                               const DeviceKey& added_key, const std::optional<PUK>& new_puk,
                               const DeviceSet& revoked, LeftOuts* left_out = nullptr) const;

 private:
  OVDeviceID own_device_;
};

}  // namespace orvane
