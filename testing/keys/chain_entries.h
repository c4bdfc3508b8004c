// What a chain state would record for a key, for tests that run below the chains.

#pragma once

#include "keys/device_key.h"
#include "keys/puk.h"
#include "keys/puk_public_half.h"
#include "proto/client/user_state.pb.h"

namespace orvane::test {

// With every Kyber768 key already fetched.
client::SigchainDevicePublicKeys EntryFor(const DeviceKey& key);
client::PerUserKeyEntry EntryFor(const PUK& puk);

inline PUKPublicHalf PublicHalfOf(const PUK& puk) { return PUKPublicHalf(EntryFor(puk)); }

}  // namespace orvane::test
