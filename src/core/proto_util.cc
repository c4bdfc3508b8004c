/*
 * Converts between protobuf messages and bytes, and reports failures as exceptions instead of
 * return flags. Both serialisers share one template and differ only in the container they fill.
 * Writing and parsing apply the same size limit and test for required fields themselves. The
 * remaining functions read single fields or raise the errors for failed lookups.
 */
#include "core/proto_util.h"

#include <limits>

#include "core/exceptions.h"
#include "core/hex.h"
#include "proto/woof_spare_fields/spare_fields.pb.h"

namespace orvane {
namespace {

// Protobuf's array functions take the size as an int, so larger messages are refused in both
// directions.
constexpr size_t kMaxMessageSize = std::numeric_limits<int>::max();

// Required fields are tested here because protobuf's own test aborts or logs, by the build type.
template <typename Container>
Container Serialize(const google::protobuf::MessageLite& message) {
  // This call also caches the sizes of nested messages, which the write below relies on, so the
  // message must not change in between.
  const size_t size = message.ByteSizeLong();
  if (!message.IsInitialized() || size > kMaxMessageSize) {
    throw ClientException(ErrorCode::kGeneric, "SerializeToString failed",
                          ExtCode::kProtobufSerialize);
  }
  Container bytes(size, 0);
  // A message with no fields set can have size 0 and gives an empty container.
  if (size > 0) message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

}  // namespace

std::string protoSerializeToString(const google::protobuf::MessageLite& message) {
  return Serialize<std::string>(message);
}

Bytes protoSerializeToBytes(const google::protobuf::MessageLite& message) {
  return Serialize<Bytes>(message);
}

std::string EncodeForExternal(const google::protobuf::MessageLite& message) {
  // Two hex digits for each serialised byte.
  return hexEncode(protoSerializeToString(message));
}

void ParseProtoOrThrow(ByteView bytes, google::protobuf::MessageLite* message) {
  // The size is tested first, as the cast to int could not hold a larger one. The partial parse
  // leaves out the check for required fields, which IsInitialized then makes. After a failure the
  // message may hold part of the input.
  if (bytes.size() > kMaxMessageSize ||
      !message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
      !message->IsInitialized()) {
    throw ProtobufParseException(message->GetTypeName());
  }
}

Hash32 protoBytesToHash(ByteView field) {
  // An unset field has size 0 and is refused too.
  if (field.size() != sizeof(Hash32)) {
    OV_THROW_INTERNAL(kGeneric, kHashLength, "protoBytesToHash: unexpected input length ",
                      field.size(), " expected: ", sizeof(Hash32));
  }
  return ToArray<sizeof(Hash32)>(field);
}

const std::string& SpareBytesAt(const woof_spare_fields::WOOFSpareFields& spare_fields, int index) {
  // Static, so that the returned reference stays valid. A missing entry thus looks the same as an
  // empty one, while a found entry lives only as long as spare_fields holds it.
  static const std::string kAbsent;
  if (index < 0 || index >= spare_fields.spare_bytes_size()) return kAbsent;
  return spare_fields.spare_bytes(index);
}

namespace detail {

// The index is 64 bits wide, so a negative one or one beyond int is reported as it was given.
void ThrowIndexOutOfRange(int64_t index, int size, std::string_view description) {
  OV_THROW_AS("ProtoAt", kGeneric, kNone, "given index ", index,
              " is out of range for the ProtoRepeatedPtr size=", size, ": ", description);
}

void ThrowKeyNotFound(const std::string& key, std::string_view description) {
  OV_THROW_AS("ProtoAt", kGeneric, kNone, "given key '", key, "' is not found in ProtoMap ",
              description);
}

}  // namespace detail

}  // namespace orvane
