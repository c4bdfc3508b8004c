// Bucket hashes for the tables of participants, whose keys others choose: public keys, the host's
// ids, user ids that a leader lists, and key-pack hashes that a participant can grind.

#pragma once

#include <cstddef>

#include "core/participant_buckets.h"
#include "meeting/keying/pkp_hash.h"
#include "platform/bucket_hash.h"
#include "platform/bytes.h"

namespace orvane {

struct AnnexlessPKPHashBuckets {
  size_t operator()(const AnnexlessPKPHash& hash) const { return BucketHash(hash.bytes); }
};

}  // namespace orvane
