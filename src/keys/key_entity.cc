#include "keys/key_entity.h"

#include "core/exceptions.h"
#include "proto/orvaned/v1/key_boxes.pb.h"

namespace orvane {

SigchainKeyEntity::SigchainKeyEntity(const orvaned::v1::KeyEntity& message)
    : SigchainKeyEntity(parse_key_entity_type(message.type().value()), message.id()) {
  if (type == KeyEntityType::NONE) {
    OV_THROW(kGeneric, kProgrammingError, "Invalid KeyEntityType in proto: NONE");
  }
}

SigchainKeyEntity::SigchainKeyEntity(const UserID& uid)
    : SigchainKeyEntity(KeyEntityType::USER, uid.str()) {}

SigchainKeyEntity::SigchainKeyEntity(const GroupMember& member)
    : SigchainKeyEntity(KeyEntityTypeFromGroupMemberType(member.type), member.id) {}

orvaned::v1::KeyEntity SigchainKeyEntity::ToProto() const {
  orvaned::v1::KeyEntity message;
  message.set_id(id);
  message.mutable_type()->set_value(static_cast<int64_t>(type));
  return message;
}

}  // namespace orvane
