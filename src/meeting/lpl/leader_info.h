#pragma once

#include <optional>
#include <string>
#include <utility>

#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "keys/signing_key.h"
#include "orvane/participant.h"

namespace orvane::lpl {

// A leader and the keys of its verified key pack. The default value stands for no leader.
struct LeaderInfo {
  LeaderInfo() = default;
  LeaderInfo(ParticipantInfoUser leader,
             const wexabox::encryption::asymmetric::PublicKey& encryption_key,
             const wexabox::signing::PublicKey& signing_key,
             std::optional<wexabox::pqc::PublicKey> pqc_key)
      : leader(std::move(leader)),
        encryption_key(encryption_key),
        signing_key(signing_key),
        pqc_key(std::move(pqc_key)),
        security_code(SecurityCode(signing_key)) {}

  ParticipantInfoUser leader;
  std::optional<wexabox::encryption::asymmetric::PublicKey> encryption_key;
  std::optional<wexabox::signing::PublicKey> signing_key;
  std::optional<wexabox::pqc::PublicKey> pqc_key;
  std::optional<std::string> security_code;
};

// The leader whom the host has named, and the one whom it named before, if any.
using LeaderChange = std::pair<LeaderInfo, LeaderInfo>;

}  // namespace orvane::lpl
