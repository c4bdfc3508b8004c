// The box that hands the whole key of an escrow device to the escrow administrator.

#pragma once

#include <cstdint>
#include <optional>

#include "keys/device_key.h"
#include "keys/puk.h"
#include "keys/puk_public_half.h"

namespace client {
class EscrowDeviceKeySeed;
}

namespace orvane {

// `seqno` is the user chain's current one: the box names the next, that of the link it goes with.
// A post-quantum device key is refused (code 20017) for a classical administrator key.
orvaned::v1::UserKeyBox BoxDeviceKeyForEscrow(const DeviceKey& sender,
                                              const PUKPublicHalf& admin_key,
                                              const DeviceKey& escrow_device_key, uint64_t seqno);

// `expected_sender_key` is what the user's chain records for the device that made the box; without
// it any sender is accepted. The result holds the device key in the clear.
client::EscrowDeviceKeySeed UnboxDeviceKeyForEscrow(
    const orvaned::v1::UserKeyBox& box,
    const std::optional<wexabox::encryption::asymmetric::PublicKey>& expected_sender_key,
    const PUK& admin_key);

}  // namespace orvane
