#include "orvane/identity.h"

#include "core/exceptions.h"

namespace orvane {

std::string GroupMember::ToMapKey() const { return StrCat(static_cast<int64_t>(type), ":", id); }

GroupMember GroupMember::FromMapKey(const std::string& key) {
  const size_t colon = key.find(':');
  if (colon == std::string::npos) OV_THROW(kInvalidFormat, kNone, "Invalid GroupMember key");
  return {key.substr(colon + 1), parse_group_member_type(std::stoll(key.substr(0, colon)))};
}

EntityIdentityType parse_entity_identity_type(uint64_t value) {
  if (value > static_cast<uint64_t>(EntityIdentityType::EMAIL)) {
    OV_THROW(kGeneric, kNone, "unhandled EntityIdentityType");
  }
  return static_cast<EntityIdentityType>(value);
}

EntityIdentifier::EntityIdentifier(const std::string& value, EntityIdentityType type) : type(type) {
  if (type == EntityIdentityType::EMAIL) {
    this->value = value;
  } else if (type != EntityIdentityType::NONE) {
    OV_THROW(kGeneric, kNone, "unhandled EntityIdentityType");
  }
}

}  // namespace orvane
