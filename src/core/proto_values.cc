#include "core/proto_values.h"

#include "core/proto_util.h"

namespace orvane {

orvaned::v1::UserID ToProto(const UserID& uid) {
  orvaned::v1::UserID message;
  message.set_uid(uid.str());
  return message;
}

orvaned::v1::GroupID ToProto(const GroupID& gid) {
  orvaned::v1::GroupID message;
  message.set_gid(gid.str());
  return message;
}

orvaned::v1::DeviceID ToProto(const OVDeviceID& device_id) {
  orvaned::v1::DeviceID message;
  message.set_device_id(device_id.str());
  return message;
}

orvaned::v1::UTCTime ToProto(UtcTime time) {
  orvaned::v1::UTCTime message;
  message.set_time(ToUnixNanos(time));
  return message;
}

orvaned::v1::Hash ToProto(const Hash32& hash) {
  orvaned::v1::Hash message;
  message.set_hash(hashToProtoBytes(hash));
  return message;
}

orvaned::v1::Seqno SeqnoToProto(uint64_t seqno) {
  orvaned::v1::Seqno message;
  message.set_seqno(seqno);
  return message;
}

UserID FromProto(const orvaned::v1::UserID& message) { return UserID(message.uid()); }

GroupID FromProto(const orvaned::v1::GroupID& message) { return GroupID(message.gid()); }

OVDeviceID FromProto(const orvaned::v1::DeviceID& message) {
  return OVDeviceID(message.device_id());
}

UtcTime FromProto(const orvaned::v1::UTCTime& message) { return FromUnixNanos(message.time()); }

Hash32 FromProto(const orvaned::v1::Hash& message) { return protoBytesToHash(message.hash()); }

Hash32 FromProto(const orvaned::v1::LinkHash& message) { return protoBytesToHash(message.hash()); }

}  // namespace orvane
