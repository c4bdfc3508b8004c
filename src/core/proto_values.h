// The library's values to and from the one-field messages that wrap them:
//   *request.mutable_uid() = ToProto(uid);
//   const UtcTime time = FromProto(link.time());

#pragma once

#include <cstdint>

#include "core/clock.h"
#include "orvane/ids.h"
#include "platform/bytes.h"
#include "proto/orvaned/v1/common.pb.h"

namespace orvane {

orvaned::v1::UserID ToProto(const UserID& uid);
orvaned::v1::GroupID ToProto(const GroupID& gid);
orvaned::v1::DeviceID ToProto(const OVDeviceID& device_id);
orvaned::v1::UTCTime ToProto(UtcTime time);
orvaned::v1::Hash ToProto(const Hash32& hash);
orvaned::v1::Seqno SeqnoToProto(uint64_t seqno);

UserID FromProto(const orvaned::v1::UserID& message);
GroupID FromProto(const orvaned::v1::GroupID& message);
OVDeviceID FromProto(const orvaned::v1::DeviceID& message);
UtcTime FromProto(const orvaned::v1::UTCTime& message);
// These throw InternalError unless there are 32 bytes.
Hash32 FromProto(const orvaned::v1::Hash& message);
Hash32 FromProto(const orvaned::v1::LinkHash& message);

}  // namespace orvane
