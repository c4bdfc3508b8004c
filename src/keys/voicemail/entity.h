#pragma once

#include <optional>
#include <string>
#include <vector>

#include "keys/voicemail/ids.h"
#include "keys/voicemail/keys_provider.h"
#include "keys/voicemail/seed.h"

namespace orvane::voicemail {

// A recipient of voicemail with its latest public keys. An immutable value.
class Entity {
 public:
  // Throws ClientException unless the keys fit together and belong to a user. An entity without
  // keys is always valid.
  Entity(EntityID id, std::optional<X25519PublicKey> encryption_key,
         std::optional<VoicemailKyber768PublicKey> pqc_encryption_key);
  virtual ~Entity() = default;

  const EntityID& get_entity_id() const { return id_; }
  EntityType get_entity_type() const { return id_.GetType(); }

  // The getters throw ClientException if there is no such key.
  bool has_encryption_key() const { return encryption_key_.has_value(); }
  const X25519PublicKey& get_latest_encryption_key() const;
  bool has_pqc_encryption_key() const { return pqc_encryption_key_.has_value(); }
  const VoicemailKyber768PublicKey& get_latest_pqc_encryption_key() const;

  // Identity is the id; keys do not count. The order leaves out the cloud.
  bool equals(const voicemail_proto::VoicemailEntityID& id) const;
  bool operator==(const Entity& other) const { return equals(other.id_.ToProto()); }
  bool operator<(const Entity& other) const;

  // Both need the encryption key.
  std::string printf() const;
  std::string printf_short() const;

 private:
  void sanity_check_creation() const;

  EntityID id_;
  std::optional<X25519PublicKey> encryption_key_;
  std::optional<VoicemailKyber768PublicKey> pqc_encryption_key_;
};

// A recipient with the seeds that open its voicemail. Copies share the provider.
class EntityWithSecrets : public Entity {
 public:
  EntityWithSecrets(const VoicemailKeysProviderPtr& keys_provider, EntityID id,
                    std::optional<X25519PublicKey> encryption_key,
                    std::optional<VoicemailKyber768PublicKey> pqc_encryption_key);
  EntityWithSecrets(EntityID id, std::optional<X25519PublicKey> encryption_key,
                    std::optional<VoicemailKyber768PublicKey> pqc_encryption_key,
                    std::vector<Seed> seeds);

  // The seed may hold an error. Throws ClientException if there are no seeds.
  Seed get_latest_seed() const;
  // A readable seed, or KeyAccessError. A classical key id also finds the post-quantum seed of its
  // generation, which derives the same X25519 key.
  Seed get_seed_by_kid(const voicemail_proto::VoicemailKID& kid) const;

 private:
  VoicemailKeysProviderPtr keys_provider_;
};

}  // namespace orvane::voicemail
