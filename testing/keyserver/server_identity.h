#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "keys/signing_key.h"
#include "proto/orvaned/v1/fwd.h"
#include "testing/ca/certificate_authority.h"

namespace orvane::test {

orvaned::v1::Lifespan ToLifespan(UtcTime start, UtcTime end);

// How a key server proves itself: a root and an intermediate of its own, a P-256 leaf with an OCSP
// staple, and signing keys that the leaf vouches for. At first all of it is good at any time, and
// for each of the certificate names of the settings. Not thread-safe.
class ServerIdentity {
 public:
  ServerIdentity();

  const std::string& RootPEM() const { return root_.RootPem(); }
  // The issuer of the leaf.
  const CertificateAuthority& Authority() const { return issuer_; }
  const IssuedCertificate& Leaf() const { return leaf_; }

  // Replaces the leaf and its staple, with good or bad ones.
  void UseCertificate(IssuedCertificate leaf, std::string staple);
  // Signs with a new key from now on. The earlier keys are still published.
  void RotateKey(const Validity& lifespan = {});

  // The keys, newest first, and the chain that vouches for them.
  orvaned::v1::ServerKeysResponse Publish() const;
  // With the newest key.
  wexabox::signing::DetachedSig Sign(std::string_view label, const Hash32& hash) const;

 private:
  struct SigningKey {
    SigningKeyPair pair;
    Validity lifespan;
  };

  orvaned::v1::ServerKey certify(const SigningKey& key) const;

  CertificateAuthority root_;
  CertificateAuthority issuer_;
  IssuedCertificate leaf_;
  std::string staple_;
  std::vector<SigningKey> keys_;  // Oldest first.
};

}  // namespace orvane::test
