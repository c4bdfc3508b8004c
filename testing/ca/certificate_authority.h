#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/ovtls/certificate.h"
#include "platform/ovtls/key_pair.h"

namespace orvane::test {

// By default, wide enough for any clock that a test may set.
struct Validity {
  using TimePoint = std::chrono::system_clock::time_point;

  TimePoint from{};
  TimePoint until = std::chrono::sys_days(std::chrono::year(2200) / 1 / 1);
};

struct LeafOptions {
  std::string common_name;  // May be empty.
  std::vector<std::string> dns_names;
  Validity validity;
  ovtls::KeyType key_type = ovtls::KeyType::kP256;  // Or kRsa.
  bool ocsp_responder = false;                      // May sign staples for its issuer.
  std::string extended_key_usage;                   // Such as "codeSigning"; none if empty.
};

struct IssuedCertificate {
  // The certificates, joined.
  std::string ChainPem() const;
  ovtls::CertificateChain Chain() const;
  std::string PrivateKeyPem() const;

  // The certificate itself, then its issuers up to but without the root.
  std::vector<std::string> certificates_pem;
  ovtls::KeyPair key;
};

struct StapleOptions {
  enum class Status { kGood, kRevoked, kUnknown };

  Status status = Status::kGood;
  Validity validity;  // This update and next update.
  bool has_next_update = true;
  const IssuedCertificate* signer = nullptr;  // In place of the authority.
};

// Issues real X.509 certificates and OCSP responses. Immutable, so any thread may use it. Throws
// std::runtime_error if OpenSSL fails.
class CertificateAuthority {
 public:
  // A root with a fresh P-256 key.
  explicit CertificateAuthority(const std::string& name = "Test Root", Validity validity = {});

  CertificateAuthority NewIntermediate(const std::string& name = "Test Intermediate",
                                       Validity validity = {}) const;

  // What a verifier has to trust.
  const std::string& RootPem() const { return root_pem_; }
  ovtls::CertPool RootPool() const;

  IssuedCertificate Issue(const LeafOptions& options) const;
  // With `name` as both the common name and the one DNS name.
  IssuedCertificate IssueFor(const std::string& name, Validity validity = {}) const;

  // A DER OCSP response about a certificate that this authority issued.
  std::string Staple(const IssuedCertificate& certificate, const StapleOptions& options = {}) const;

 private:
  CertificateAuthority(IssuedCertificate own, std::string root_pem);

  IssuedCertificate own_;
  std::string root_pem_;
};

}  // namespace orvane::test
