// A bucket hash for tables of meeting participants, whose ids the host hands out and a leader
// lists: either could pick them to share a bucket under an unkeyed hash.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "orvane/participant.h"
#include "platform/bucket_hash.h"

namespace orvane {

struct MapKeyBuckets {
  size_t operator()(const MeetingParticipant::MapKey& key) const {
    const std::array<uint64_t, 2> parts = {BucketHash(key.muid.id), key.unique_uid};
    return BucketHash({reinterpret_cast<const uint8_t*>(parts.data()), sizeof parts});
  }
};

}  // namespace orvane
