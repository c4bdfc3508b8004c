// How key packs (PKPs) are named. Nobody is ever handed a pack and asked to believe it: the board,
// the participant list and the heartbeats carry its hash, and a pack counts only if it has that.

#pragma once

#include <optional>
#include <string>

#include "core/hex.h"
#include "platform/bytes.h"
#include "proto/client/fwd.h"

namespace orvane {

// Covers the two key announcements and the participant's ids.
struct AnnexlessPKPHash {
  Hash32 bytes{};

  std::string toString() const { return hexEncode(bytes); }
  std::string toProtoBytes() const { return ToString(bytes); }
  // The meeting value that holds the pack.
  std::string toMeetingValueKey() const;

  auto operator<=>(const AnnexlessPKPHash&) const = default;
};

// Covers the pack as it was posted, and through its annex hash also the annex.
struct FullPKPHash {
  Hash32 bytes{};

  std::string toString() const { return hexEncode(bytes); }
  std::string toProtoBytes() const { return ToString(bytes); }

  bool operator==(const FullPKPHash&) const = default;
};

// The full part is missing where the hash was taken from a place with room for only one.
class PKPHash {
 public:
  explicit PKPHash(const AnnexlessPKPHash& annexless) : annexless_(annexless) {}
  PKPHash(const AnnexlessPKPHash& annexless, const FullPKPHash& full)
      : annexless_(annexless), full_(full) {}

  static PKPHash CreateFromAnnexlessHash(const AnnexlessPKPHash& annexless) {
    return PKPHash(annexless);
  }
  // Throws InternalError unless the heartbeat's field has 32 bytes.
  static PKPHash CreateFromLPLHeartbeatLeader(const client::LPLHeartbeat& heartbeat);
  static PKPHash CreateFromKeyPack(const client::ParticipantKeyPackP2& pack);

  const AnnexlessPKPHash& get_annexless() const { return annexless_; }
  const std::optional<FullPKPHash>& get_full() const { return full_; }

  std::string toString() const;
  std::string toMeetingValueKey() const { return annexless_.toMeetingValueKey(); }

  // The full parts are compared only if both are there, so this is not transitive.
  bool Matches(const PKPHash& other) const;

  // By the annexless part alone.
  bool operator<(const PKPHash& other) const { return annexless_ < other.annexless_; }

 private:
  AnnexlessPKPHash annexless_;
  std::optional<FullPKPHash> full_;
};

}  // namespace orvane
