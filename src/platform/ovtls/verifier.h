#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/ovtls/certificate.h"
#include "platform/ovtls/logger.h"
#include "platform/ovtls/result.h"

namespace ovtls {

// Which roots a chain may lead to.
enum class VerificationMode {
  kSystemAndAdditionalRoots = 0,
  kAdditionalRootsOnly = 2,
};

// Whether a chain needs an OCSP staple. One that is given is always checked.
enum class OCSPMode { kRequired = 0, kOptional = 1 };

// What the leaf, and any authority on the way that restricts its own use, must be certified for.
// A certificate that names no extended key usage may serve for any.
enum class Purpose { kAny, kServerAuthentication };

class TLSConfig {
 public:
  void SetVerificationMode(VerificationMode mode) { verification_mode_ = mode; }
  void SetAdditionalTrustedCerts(CertPool pool) { additional_roots_ = std::move(pool); }
  void SetOCSPMode(OCSPMode mode) { ocsp_mode_ = mode; }
  void SetRequiredPurpose(Purpose purpose) { purpose_ = purpose; }
  // The name that the leaf must carry. Without one, no chain verifies.
  void SetServerName(std::string name) { server_name_ = std::move(name); }
  // Lets the subject's common name count besides the alternative names.
  void SetAllowCommonNameCheck(bool allow) { allow_common_name_ = allow; }
  // The time at which chain and staple must be valid; by default, that of the system clock.
  void SetVerificationTime(std::chrono::system_clock::time_point time) { time_ = time; }
  void SetLogger(std::shared_ptr<ILogger> logger) { logger_ = std::move(logger); }

 private:
  friend class Verifier;

  VerificationMode verification_mode_ = VerificationMode::kSystemAndAdditionalRoots;
  CertPool additional_roots_;
  OCSPMode ocsp_mode_ = OCSPMode::kRequired;
  Purpose purpose_ = Purpose::kAny;
  std::string server_name_;
  bool allow_common_name_ = false;
  std::optional<std::chrono::system_clock::time_point> time_;
  std::shared_ptr<ILogger> logger_;
};

class Verifier {
 public:
  // Checks, in this order, and reports the first failure: the path to a trusted root, with the
  // purpose that the configuration requires; the validity periods (as ExpiredError); the leaf's
  // name; the DER OCSP response for the leaf, which must be signed by or for its issuer, say "good"
  // and be current. Uses no network.
  static Status VerifyChain(const CertificateChain& chain, const TLSConfig& config,
                            ByteView ocsp_staple);

 private:
  static Status verify(const CertificateChain& chain, const TLSConfig& config,
                       ByteView ocsp_staple);
};

}  // namespace ovtls
