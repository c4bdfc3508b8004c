// Chain, link and signature types as they travel in messages.

#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/repeated_field.h>

#include "core/chain_types.h"
#include "orvane/device.h"
#include "proto/orvaned/v1/link.pb.h"

namespace orvane {

namespace v1 = ::orvaned::v1;

template <typename Message>
using Repeated = google::protobuf::RepeatedPtrField<Message>;

// Links as the key server hands them out, oldest first. Nothing in them is trusted.
using FetchedLinks = Repeated<v1::LinkGeneric>;

namespace sigchain_utils {

// These throw for a value outside the range of the enumeration.
ChainType to_chain_type(const v1::ChainType& type);
LinkType to_link_type(int64_t type);
LinkType to_link_type(const v1::LinkType& type);

// The name, or the bare number when the value is out of range.
std::string chain_type_pb_to_string(const v1::ChainType& type);
std::string link_type_pb_to_string(const v1::LinkType& type);

inline DeviceType to_device_type(const v1::DeviceType& type) {
  return static_cast<DeviceType>(type.value());
}

// The type that a header claims, which may be one that this version does not know.
inline LinkType claimed_type(const v1::OuterLink& outer) {
  return static_cast<LinkType>(outer.type().value());
}

}  // namespace sigchain_utils
}  // namespace orvane
