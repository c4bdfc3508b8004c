// How voicemail names its recipients and their keys. The numbers are stored in manifests.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace voicemail_proto {
class VoicemailEntityID;
class VoicemailKID;
}  // namespace voicemail_proto

namespace orvane::voicemail {

enum class EntityType : uint32_t { UNKNOWN = 0, E2E_USER = 1, E2E_GROUP = 2 };

enum class KeyType : uint32_t {
  NONE = 0,
  PER_USER_VOICEMAIL_SEED = 1,
  PER_USER_VOICEMAIL_PQC_SEED = 2,
};

std::string to_string(EntityType type);
std::string to_string(KeyType type);

// Only users receive voicemail: every other number, E2E_GROUP's too, reads as UNKNOWN.
EntityType parse_entity_type(int64_t value);
// NONE for a number that names no key type.
KeyType parse_key_type(uint32_t value);

class EntityID {
 public:
  EntityID() = default;
  EntityID(EntityType type, std::string id, uint32_t cloud_id)
      : type_(type), id_(std::move(id)), cloud_id_(cloud_id) {}
  explicit EntityID(const voicemail_proto::VoicemailEntityID& message);

  EntityType GetType() const { return type_; }
  const std::string& GetID() const { return id_; }
  uint32_t GetCloudID() const { return cloud_id_; }

  // Sets every field, even to zero.
  voicemail_proto::VoicemailEntityID ToProto() const;
  std::string ToString() const;

 private:
  EntityType type_ = EntityType::UNKNOWN;
  std::string id_;
  uint32_t cloud_id_ = 0;
};

class KID {
 public:
  KID() = default;
  KID(KeyType type, uint32_t generation) : type_(type), gen_(generation) {}
  explicit KID(const voicemail_proto::VoicemailKID& message);

  KeyType GetType() const { return type_; }
  uint32_t GetGen() const { return gen_; }

  // Sets both fields, even to zero.
  voicemail_proto::VoicemailKID ToProto() const;
  // Compares canonical hashes: an unset field equals zero, and spare fields count.
  bool equals(const voicemail_proto::VoicemailKID& message) const;
  // Throws InternalError for a value that is no KeyType.
  std::string ToString() const;

 private:
  KeyType type_ = KeyType::NONE;
  uint32_t gen_ = 0;
};

}  // namespace orvane::voicemail
