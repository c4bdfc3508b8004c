/*
 * Builds voicemail recipients and finds the seeds that belong to them. The Entity constructor
 * checks the public keys once, and nothing changes them afterwards. Equality and order look at the
 * id alone, while the text forms also read the encryption key and so throw without it.
 * EntityWithSecrets asks its provider for seeds and turns a missing answer into an exception.
 */
#include "keys/voicemail/entity.h"

#include "core/hex.h"
#include "crypto/woof_hasher.h"
#include "keys/entity_checks.h"

namespace orvane::voicemail {

Entity::Entity(EntityID id, std::optional<X25519PublicKey> encryption_key,
               std::optional<VoicemailKyber768PublicKey> pqc_encryption_key)
    : id_(std::move(id)),
      encryption_key_(std::move(encryption_key)),
      pqc_encryption_key_(std::move(pqc_encryption_key)) {
  sanity_check_creation();
}

void Entity::sanity_check_creation() const {
  CheckEntityKeysAgree(encryption_key_, pqc_encryption_key_);
  // Without an X25519 key there is no key type to judge, so a group passes as long as it carries
  // no keys.
  if (!encryption_key_) return;
  // The number goes through the parser first, so a key made with type 7 is refused as NONE.
  const KeyType key_type = parse_key_type(encryption_key_->get_kid().key_type());
  if (key_type == KeyType::NONE || get_entity_type() != EntityType::E2E_USER) {
    // printf() throws without an encryption key; the early return above guarantees one here.
    OV_THROW(kGeneric, kEmailEntity, "invalid key type ", key_type, " for ", printf());
  }
}

const X25519PublicKey& Entity::get_latest_encryption_key() const {
  if (!encryption_key_) OV_THROW(kGeneric, kVoicemailKeyNotSet, "encryption key not set");
  return *encryption_key_;
}

const VoicemailKyber768PublicKey& Entity::get_latest_pqc_encryption_key() const {
  if (!pqc_encryption_key_) OV_THROW(kGeneric, kVoicemailKeyNotSet, "PQC encryption key not set");
  return *pqc_encryption_key_;
}

bool Entity::equals(const voicemail_proto::VoicemailEntityID& id) const {
  // ToProto() always writes the cloud message, so an id that leaves it out differs from this one
  // even when the cloud is 0.
  return woofSha256(id_.ToProto()) == woofSha256(id);
}

bool Entity::operator<(const Entity& other) const {
  if (id_.GetType() != other.id_.GetType()) return id_.GetType() < other.id_.GetType();
  return id_.GetID() < other.id_.GetID();
}

std::string Entity::printf() const {
  std::string text = StrCat("VoicemailEntity[", id_.ToString(),
                            ", gen=", get_latest_encryption_key().get_generation());
  if (pqc_encryption_key_) text += StrCat(", pqc_gen=", pqc_encryption_key_->get_generation());
  return text + "]";
}

std::string Entity::printf_short() const {
  // Five hex digits are two and a half bytes of the id: "abc" is 616263 in hex, so with both keys
  // at generation 4 the text is <61626|4|4>.
  std::string text = StrCat("<", hexEncode(id_.GetID()).substr(0, 5), "|",
                            get_latest_encryption_key().get_generation());
  if (pqc_encryption_key_) text += StrCat("|", pqc_encryption_key_->get_generation());
  return text + ">";
}

EntityWithSecrets::EntityWithSecrets(const VoicemailKeysProviderPtr& keys_provider, EntityID id,
                                     std::optional<X25519PublicKey> encryption_key,
                                     std::optional<VoicemailKyber768PublicKey> pqc_encryption_key)
    : Entity(std::move(id), std::move(encryption_key), std::move(pqc_encryption_key)),
      keys_provider_(keys_provider) {}

// The last element of `seeds` counts as the latest, so callers must pass them oldest first.
EntityWithSecrets::EntityWithSecrets(EntityID id, std::optional<X25519PublicKey> encryption_key,
                                     std::optional<VoicemailKyber768PublicKey> pqc_encryption_key,
                                     std::vector<Seed> seeds)
    : EntityWithSecrets(std::make_shared<StaticVoicemailKeysProvider>(std::move(seeds)),
                        std::move(id), std::move(encryption_key), std::move(pqc_encryption_key)) {}

Seed EntityWithSecrets::get_latest_seed() const {
  const std::optional<Seed> seed = keys_provider_->get_latest_seed();
  if (!seed) OV_THROW(kGeneric, kEmailEntity, "Invalid voicemail::EntityWithSecrets, no seeds");
  return *seed;
}

Seed EntityWithSecrets::get_seed_by_kid(const voicemail_proto::VoicemailKID& kid) const {
  const KeyType type = parse_key_type(kid.key_type());
  std::optional<voicemail_proto::VoicemailKID> alternative;
  if (type == KeyType::PER_USER_VOICEMAIL_SEED) {
    // The copy keeps the generation: a request for type 1, generation 2 also accepts type 2,
    // generation 2. A post-quantum request gets no alternative, so a classical seed never answers
    // it.
    alternative = kid;
    alternative->set_key_type(static_cast<uint32_t>(KeyType::PER_USER_VOICEMAIL_PQC_SEED));
  }
  // The generation and type passed on are those asked for, not those of the seed found.
  return ReadableSeedOrThrow(keys_provider_->get_seed_by_kid(kid, alternative),
                             kid.key_generation(), type);
}

}  // namespace orvane::voicemail
