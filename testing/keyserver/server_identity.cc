/*
 * Builds a root, an intermediate and a stapled leaf, then publishes signing keys that the leaf
 * endorses. Publish certifies each key anew, so after UseCertificate the next response has every
 * key, old ones too, signed by the new leaf. Signing takes the last of `keys_`, to which the
 * constructor adds the first.
 */
#include "testing/keyserver/server_identity.h"

#include <ranges>
#include <utility>

#include "core/hex.h"
#include "core/proto_values.h"
#include "crypto/labels.h"
#include "crypto/random.h"
#include "crypto/woof_hasher.h"
#include "orvane/settings.h"
#include "proto/orvaned/v1/server_keys.pb.h"

namespace orvane::test {
namespace {

namespace v1 = ::orvaned::v1;

// Publish files the chain under this name and certify gives it as each key's fingerprint, so the
// two have to match.
constexpr char kChainName[] = "leaf";

// Several servers may be trusted at once, and a verifier finds an issuer by its name.
std::string UniqueRootName() {
  return "Key Server Root " + hexEncode(wexabox::random::random_bytes(4));
}

LeafOptions ForEveryAllowedName() {
  const auto settings = GetSettings();
  LeafOptions leaf;
  leaf.common_name = "Key Server";
  for (const auto* names : {&settings->server_key_cert_names, &settings->gov_server_key_cert_names,
                            &settings->dev_server_key_cert_names}) {
    leaf.dns_names.insert(leaf.dns_names.end(), names->begin(), names->end());
  }
  return leaf;
}

}  // namespace

v1::Lifespan ToLifespan(UtcTime start, UtcTime end) {
  v1::Lifespan lifespan;
  *lifespan.mutable_start() = ToProto(start);
  *lifespan.mutable_end() = ToProto(end);
  return lifespan;
}

// Each member is made from ones before it, so their order of declaration in the class matters.
// RotateKey adds the first key, without which Sign would call back() on an empty vector.
ServerIdentity::ServerIdentity()
    : root_(UniqueRootName()),
      issuer_(root_.NewIntermediate()),
      leaf_(issuer_.Issue(ForEveryAllowedName())),
      staple_(issuer_.Staple(leaf_)) {
  RotateKey();
}

void ServerIdentity::UseCertificate(IssuedCertificate leaf, std::string staple) {
  leaf_ = std::move(leaf);
  staple_ = std::move(staple);
}

void ServerIdentity::RotateKey(const Validity& lifespan) {
  keys_.push_back({SigningKeyPair::KeyGen(), lifespan});
}

v1::ServerKeysResponse ServerIdentity::Publish() const {
  v1::ServerKeysResponse response;
  for (const SigningKey& key : std::views::reverse(keys_)) *response.add_keys() = certify(key);

  auto& chain = (*response.mutable_x509_certificate_chains())[kChainName];
  for (const std::string& pem : leaf_.certificates_pem) chain.add_certificates()->set_pem(pem);
  chain.mutable_ocsp_staple()->set_response(staple_);
  return response;
}

wexabox::signing::DetachedSig ServerIdentity::Sign(std::string_view label,
                                                   const Hash32& hash) const {
  return keys_.back().pair.Sign(label, hash);
}

v1::ServerKey ServerIdentity::certify(const SigningKey& key) const {
  v1::ServerKey certified;
  certified.mutable_key()->mutable_key()->set_key(key.pair.PublicKey().to_string());
  *certified.mutable_key()->mutable_lifespan() = ToLifespan(key.lifespan.from, key.lifespan.until);

  // Both signatures below cover this one hash of key and lifespan, so both fields must be set
  // first and left alone afterwards. The key signs with a label, the leaf without one.
  const Hash32 hash = woofSha256(certified.key());
  certified.mutable_sig()->set_sig(key.pair.Sign(labels::kSigServerKey, hash).to_string());
  certified.set_fingerprint(kChainName);
  certified.mutable_keyserver_binding_bundle()->mutable_sig()->set_sig(
      wexabox::signing::p256::sign_hash(leaf_.key, std::nullopt, hash));
  return certified;
}

}  // namespace orvane::test
