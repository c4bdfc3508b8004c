// The public encryption keys of mail entities, each with the id of the seed that it comes from.

#pragma once

#include <cstdint>
#include <string>

#include "crypto/asymmetric.h"
#include "crypto/pqc.h"
#include "keys/mail/key_type.h"

namespace email_crypto {
class EntityID;
class PQCPublicKey;
class X25519PublicKey;
}  // namespace email_crypto

namespace orvane::wmail {

class EmailSeed;

// Each reads the hex text of a serialized message. They throw std::runtime_error for bad hex and
// ProtobufParseException for a bad message.
email_crypto::X25519PublicKey parseX25519PublicKey(const std::string& hex);
email_crypto::PQCPublicKey parseKyber768PublicKey(const std::string& hex);
email_crypto::EntityID parseEntityID(const std::string& hex);

template <typename Key, typename Message>
class EmailPublicKey {
 public:
  EmailPublicKey(const Key& key, uint32_t generation, KeyType type)
      : key_(key), generation_(generation), type_(type) {}
  explicit EmailPublicKey(const Message& message);
  // From the text that serialize() writes.
  explicit EmailPublicKey(const std::string& hex);
  explicit EmailPublicKey(const EmailSeed& seed);

  const Key& get_public_key() const { return key_; }
  uint32_t get_generation() const { return generation_; }
  KeyType get_key_type() const { return type_; }
  email_crypto::EmailKID get_kid() const;
  bool equals(const email_crypto::EmailKID& kid) const;

  Message to_proto() const;
  std::string serialize() const;

 private:
  Key key_;
  uint32_t generation_;
  KeyType type_;
};

using EmailX25519PublicKey =
    EmailPublicKey<wexabox::encryption::asymmetric::PublicKey, email_crypto::X25519PublicKey>;
using EmailKyber768PublicKey = EmailPublicKey<wexabox::pqc::PublicKey, email_crypto::PQCPublicKey>;

}  // namespace orvane::wmail
