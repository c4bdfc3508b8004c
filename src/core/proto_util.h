// Messages to and from bytes, and checked access to their fields.

#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace woof_spare_fields {
class WOOFSpareFields;
}

namespace orvane {

// These throw ClientException if a required field is not set.
std::string protoSerializeToString(const google::protobuf::MessageLite& message);
Bytes protoSerializeToBytes(const google::protobuf::MessageLite& message);
// The serialised message in hexadecimal.
std::string EncodeForExternal(const google::protobuf::MessageLite& message);

// These throw ProtobufParseException with the message's type name.
void ParseProtoOrThrow(ByteView bytes, google::protobuf::MessageLite* message);
template <typename Message>
Message ParseProtoOrThrow(ByteView bytes) {
  Message message;
  ParseProtoOrThrow(bytes, &message);
  return message;
}

// A message holds its bytes fields as strings.
inline Bytes protoBytesToBytes(ByteView field) { return ToBytes(field); }
inline std::string bytesToProtoBytes(ByteView bytes) { return ToString(bytes); }
inline std::string hashToProtoBytes(const Hash32& hash) { return ToString(hash); }
// Throws InternalError unless there are 32 bytes.
Hash32 protoBytesToHash(ByteView field);

// Element `index` of the spare bytes, or the empty string if there are fewer.
const std::string& SpareBytesAt(const woof_spare_fields::WOOFSpareFields& spare_fields, int index);

namespace detail {
[[noreturn]] void ThrowIndexOutOfRange(int64_t index, int size, std::string_view description);
[[noreturn]] void ThrowKeyNotFound(const std::string& key, std::string_view description);
}  // namespace detail

// An element of a repeated field. Throws ClientException, naming `description`, if there is none.
template <typename Field>
requires(!requires { typename Field::key_type; }) const
    auto& ProtoAt(const Field& field, int64_t index, std::string_view description) {
  if (index < 0 || index >= field.size()) {
    detail::ThrowIndexOutOfRange(index, field.size(), description);
  }
  return field.Get(static_cast<int>(index));
}

// The same for a map with numeric keys.
template <typename Map>
const auto& ProtoAt(const Map& map, typename Map::key_type key, std::string_view description) {
  const auto found = map.find(key);
  if (found == map.end()) detail::ThrowKeyNotFound(std::to_string(key), description);
  return found->second;
}

}  // namespace orvane
