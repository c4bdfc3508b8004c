#include "keys/mail/public_keys.h"

#include "core/hex.h"
#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "keys/mail/seed.h"
#include "proto/email_crypto/mail_entity.pb.h"

namespace orvane::wmail {
namespace {

template <typename Message>
Message ParseHex(const std::string& hex) {
  return ParseProtoOrThrow<Message>(hexDecode(hex));
}

wexabox::encryption::asymmetric::PublicKey KeyOf(const email_crypto::X25519PublicKey& message) {
  return wexabox::encryption::asymmetric::PublicKey::from_string(message.public_key().key());
}

wexabox::pqc::PublicKey KeyOf(const email_crypto::PQCPublicKey& message) {
  return wexabox::pqc::PublicKey::from_string(message.public_key().key(),
                                              wexabox::pqc::Mode::KYBER);
}

}  // namespace

email_crypto::X25519PublicKey parseX25519PublicKey(const std::string& hex) {
  return ParseHex<email_crypto::X25519PublicKey>(hex);
}

email_crypto::PQCPublicKey parseKyber768PublicKey(const std::string& hex) {
  return ParseHex<email_crypto::PQCPublicKey>(hex);
}

email_crypto::EntityID parseEntityID(const std::string& hex) {
  return ParseHex<email_crypto::EntityID>(hex);
}

template <typename Key, typename Message>
EmailPublicKey<Key, Message>::EmailPublicKey(const Message& message)
    : EmailPublicKey(KeyOf(message), message.kid().key_generation(),
                     parse_key_type(message.kid().key_type())) {}

template <typename Key, typename Message>
EmailPublicKey<Key, Message>::EmailPublicKey(const std::string& hex)
    : EmailPublicKey(ParseHex<Message>(hex)) {}

template <>
EmailX25519PublicKey::EmailPublicKey(const EmailSeed& seed) : EmailPublicKey(seed.PublicKey()) {}

template <>
EmailKyber768PublicKey::EmailPublicKey(const EmailSeed& seed)
    : EmailPublicKey(seed.Kyber768PublicKey()) {}

template <typename Key, typename Message>
email_crypto::EmailKID EmailPublicKey<Key, Message>::get_kid() const {
  return make_kid(type_, generation_);
}

template <typename Key, typename Message>
bool EmailPublicKey<Key, Message>::equals(const email_crypto::EmailKID& kid) const {
  return woofSha256(get_kid()) == woofSha256(kid);
}

template <typename Key, typename Message>
Message EmailPublicKey<Key, Message>::to_proto() const {
  Message message;
  *message.mutable_kid() = get_kid();
  message.mutable_public_key()->set_key(key_.to_string());
  return message;
}

template <typename Key, typename Message>
std::string EmailPublicKey<Key, Message>::serialize() const {
  return EncodeForExternal(to_proto());
}

template class EmailPublicKey<wexabox::encryption::asymmetric::PublicKey,
                              email_crypto::X25519PublicKey>;
template class EmailPublicKey<wexabox::pqc::PublicKey, email_crypto::PQCPublicKey>;

}  // namespace orvane::wmail
