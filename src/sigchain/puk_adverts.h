// How a link advertises a new per-user key generation.

#pragma once

#include <optional>

#include "keys/key_advertisements.h"
#include "proto/orvaned/v1/per_user_key.pb.h"

namespace orvane::sigchain_utils {

// Fills `puk`, and returns the post-quantum part if the generation has one. Hashes lead from the
// link down to every key: `puk` holds the hash of its annex, the annex that of the part, and the
// part those of the Kyber768 keys.
std::optional<orvaned::v1::PerUserKeyPQPart> set_puk_adverts(orvaned::v1::PerUserKey* puk,
                                                             const UserKeyAdvertisements& adverts);

}  // namespace orvane::sigchain_utils
