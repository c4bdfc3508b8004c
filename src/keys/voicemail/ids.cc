/*
 * Converts voicemail ids between protobuf messages, enums and text. Reading is lossy, since
 * numbers the parsers do not accept collapse to zero, while writing sets each field explicitly so
 * that hashes of the messages can be compared.
 */
#include "keys/voicemail/ids.h"

#include "core/chain_types.h"
#include "core/exceptions.h"
#include "crypto/woof_hasher.h"
#include "orvane/enum_names.h"
#include "proto/voicemail_proto/voicemail.pb.h"

namespace orvane::voicemail {

// The names stand in the order of the enum's numbers, so a new value needs its name at the
// matching place.
std::string to_string(EntityType type) {
  return detail::EnumName(type, {"UNKNOWN", "E2E_USER", "E2E_GROUP"}, "<unknown entity type: ");
}

std::string to_string(KeyType type) {
  return detail::EnumName(type, {"NONE", "PER_USER_VOICEMAIL_SEED", "PER_USER_VOICEMAIL_PQC_SEED"},
                          "<unknown key type: ");
}

EntityType parse_entity_type(int64_t value) {
  return value == static_cast<int64_t>(EntityType::E2E_USER) ? EntityType::E2E_USER
                                                             : EntityType::UNKNOWN;
}

KeyType parse_key_type(uint32_t value) {
  // The last enumerator serves as the upper bound: 2 is kept, 7 becomes NONE. A key type added
  // after it has to take its place here.
  return detail::EnumOrZero(value, KeyType::PER_USER_VOICEMAIL_PQC_SEED);
}

// A message without a cloud reads as cloud 0, by protobuf's defaults.
EntityID::EntityID(const voicemail_proto::VoicemailEntityID& message)
    : EntityID(parse_entity_type(message.type()), message.id(), message.cloud_id().id()) {}

voicemail_proto::VoicemailEntityID EntityID::ToProto() const {
  voicemail_proto::VoicemailEntityID message;
  message.set_type(static_cast<uint32_t>(type_));
  message.mutable_cloud_id()->set_id(cloud_id_);
  message.set_id(id_);
  return message;
}

std::string EntityID::ToString() const {
  return StrCat("[", type_, ": \"", id_, "\" (cloud=", cloud_id_to_string(cloud_id_), ")]");
}

KID::KID(const voicemail_proto::VoicemailKID& message)
    : KID(parse_key_type(message.key_type()), message.key_generation()) {}

voicemail_proto::VoicemailKID KID::ToProto() const {
  voicemail_proto::VoicemailKID message;
  message.set_key_type(static_cast<uint32_t>(type_));
  message.set_key_generation(gen_);
  return message;
}

// A message with key type 7 never equals the KID read from it, which holds NONE and writes 0.
bool KID::equals(const voicemail_proto::VoicemailKID& message) const {
  return woofSha256(ToProto()) == woofSha256(message);
}

std::string KID::ToString() const {
  switch (type_) {
    case KeyType::NONE:
      return "[NONE]";
    case KeyType::PER_USER_VOICEMAIL_SEED:
    case KeyType::PER_USER_VOICEMAIL_PQC_SEED:
      return StrCat("[", type_, ", gen=", gen_, "]");
  }
  // Reached only by a KID built directly from an out-of-range KeyType, as the parser would have
  // made it NONE.
  OV_THROW_INTERNAL(kGeneric, kVoicemailUnexpectedValue, "unkonwn recipient type ",
                    static_cast<uint32_t>(type_));
}

}  // namespace orvane::voicemail
