// Bucket hashes for the tables of participants, whose keys others choose: public keys, the host's
// ids, user ids that a leader lists, and key-pack hashes that a participant can grind. SipHash
// under a key drawn once for the process, so that nobody can make many keys share a bucket and slow
// every lookup.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "meeting/keying/pkp_hash.h"
#include "orvane/participant.h"
#include "platform/bytes.h"
#include "platform/libsodium.h"

namespace orvane {

inline size_t BucketHash(ByteView bytes) {
  static const std::array<uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> drawn{};
    // Without libsodium nothing of a meeting works; the table would still be right, only guessable.
    if (SodiumReady()) randombytes_buf(drawn.data(), drawn.size());
    return drawn;
  }();
  std::array<uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.data());
  uint64_t value = 0;
  std::memcpy(&value, out.data(), sizeof value);
  return static_cast<size_t>(value);
}

struct TextBuckets {
  size_t operator()(const std::string& text) const {
    return BucketHash({text.data(), text.size()});
  }
};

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
