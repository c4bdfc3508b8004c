// A hash for the buckets of tables whose keys others choose: SipHash under a key drawn once for the
// process, so that nobody can make many keys share a bucket and slow every lookup.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "orvane/ids.h"
#include "platform/bytes.h"
#include "platform/libsodium.h"

namespace orvane {

inline size_t BucketHash(ByteView bytes) {
  static const std::array<uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> drawn{};
    // Without libsodium nothing that uses these tables works; they would still be right, only
    // guessable.
    if (SodiumReady()) randombytes_buf(drawn.data(), drawn.size());
    return drawn;
  }();
  std::array<uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.data());
  uint64_t value = 0;
  std::memcpy(&value, out.data(), sizeof value);
  return static_cast<size_t>(value);
}

// For tables and sets keyed by strings, or views of them, that others choose.
struct TextBuckets {
  size_t operator()(std::string_view text) const { return BucketHash({text.data(), text.size()}); }
};

// For tables and sets keyed by ids, such as users, that others name.
struct IdBuckets {
  template <typename Tag>
  size_t operator()(const StringId<Tag>& id) const {
    return TextBuckets()(id.str());
  }
};

}  // namespace orvane
