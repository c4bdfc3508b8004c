// Bucket hashes for the tables of participants, whose keys others choose: public keys, the host's
// ids, user ids that a leader lists, and key-pack hashes that a participant can grind.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "meeting/keying/pkp_hash.h"
#include "orvane/participant.h"
#include "platform/bucket_hash.h"
#include "platform/bytes.h"

namespace orvane {

struct AnnexlessPKPHashBuckets {
  size_t operator()(const AnnexlessPKPHash& hash) const { return BucketHash(hash.bytes); }
};

struct MapKeyBuckets {
  size_t operator()(const MeetingParticipant::MapKey& key) const {
    const std::array<uint64_t, 2> parts = {BucketHash(key.muid.id), key.unique_uid};
    return BucketHash({reinterpret_cast<const uint8_t*>(parts.data()), sizeof parts});
  }
};

}  // namespace orvane
