// X.509 certificates, as parsed. Nothing here is trusted until Verifier has accepted it.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ovtls/key_pair.h"
#include "platform/ovtls/result.h"

struct x509_st;

namespace ovtls {

class CertificateName {
 public:
  explicit CertificateName(std::optional<std::string> common_name)
      : common_name_(std::move(common_name)) {}

  // In UTF-8. Fails if the name has none.
  Result<std::string> CommonName() const;

 private:
  std::optional<std::string> common_name_;
};

class Certificate {
 public:
  static Result<Certificate> CreateFromDER(ByteView der);
  // Every certificate in the text, in order; anything between them is skipped. Fails if there is
  // none or one is malformed.
  static Result<std::vector<Certificate>> CreateAllFromPEM(std::string_view pem);

  Result<PublicKey> GetPublicKey() const;
  CertificateName SubjectName() const;
  // In DER.
  std::string Raw() const;

  // For the verifier.
  x509_st* native() const { return certificate_.get(); }

 private:
  explicit Certificate(x509_st* adopted);

  std::shared_ptr<x509_st> certificate_;
};

// OpenSSL decodes a certificate's extensions when it first needs them, and keeps them in the
// certificate, even in a verification that is meant only to read it. Decoded before the certificate
// is shared, a trusted root is never written to by the threads that verify against it at once.
void CacheExtensions(x509_st* certificate);

// A leaf followed by its intermediates; never empty.
class CertificateChain {
 public:
  // The text may also hold the leaf's private key.
  static Result<CertificateChain> CreateFromPEM(std::string_view pem);
  static Result<CertificateChain> CreateFromDERList(const std::vector<std::string>& certificates);

  const std::vector<Certificate>& Certificates() const { return certificates_; }
  const Certificate& LeafCertificate() const { return certificates_.front(); }
  std::vector<std::string> AllRawCertificates() const;

  Result<PublicKey> GetLeafPublicKey() const { return LeafCertificate().GetPublicKey(); }
  // Fails unless the PEM text held the key that belongs to the leaf.
  Result<PrivateKey> GetLeafPrivateKey() const;

 private:
  explicit CertificateChain(std::vector<Certificate> certificates)
      : certificates_(std::move(certificates)) {}

  std::vector<Certificate> certificates_;
  std::optional<PrivateKey> private_key_;
};

// A set of trust anchors.
class CertPool {
 public:
  // Adds every certificate in the text, or none on failure.
  Status AddFromPEM(std::string_view pem);

  const std::vector<Certificate>& Certificates() const { return certificates_; }

 private:
  std::vector<Certificate> certificates_;
};

}  // namespace ovtls
