#pragma once

#include <compare>
#include <string>

#include "core/chain_types.h"
#include "orvane/identity.h"
#include "orvane/ids.h"

namespace orvaned::v1 {
class KeyEntity;
}

namespace orvane {

// The owner or the receiver of a key: a user, a group or a device.
struct SigchainKeyEntity {
  SigchainKeyEntity(KeyEntityType type, std::string id) : type(type), id(std::move(id)) {}
  // Throws ClientException if the message names no known kind of entity.
  explicit SigchainKeyEntity(const orvaned::v1::KeyEntity& message);
  explicit SigchainKeyEntity(const UserID& uid);
  explicit SigchainKeyEntity(const GroupMember& member);

  orvaned::v1::KeyEntity ToProto() const;

  auto operator<=>(const SigchainKeyEntity&) const = default;

  KeyEntityType type;
  // The id of a user or group; for a device, its serialized X25519 public key.
  std::string id;
};

}  // namespace orvane
