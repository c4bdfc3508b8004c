/*
 * Decides whether a certificate chain is acceptable for a configured name, time and purpose.
 * VerifyChain wraps verify, which builds a store for the call, finds a path from the leaf to a
 * root in it, matches the name and then judges the OCSP staple against that same path and store. A
 * failing step ends the call, so a later one may rely on the earlier: the staple's issuer is read
 * from a path that has already verified. The system's roots are kept between calls and shared by
 * all threads.
 */
#include "platform/ovtls/verifier.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/openssl.h"

namespace ovtls {
namespace {

namespace openssl = orvane::openssl;

// How far the responder's clock and ours may disagree.
constexpr std::time_t kClockSkewSeconds = std::time_t{5} * 60;
// How long a response that names no next update counts as current.
constexpr std::time_t kOpenEndedStapleSeconds = std::time_t{7} * 24 * 60 * 60;
// At least 112 bits: no RSA below 2048 bits, no SHA-1 or MD5 signatures.
constexpr int kSecurityLevel = 2;

// Frees the list alone, since the certificates on it still belong to the chain they came from.
void FreeList(STACK_OF(X509) * list) { sk_X509_free(list); }
void FreeListAndCertificates(STACK_OF(X509) * list) { sk_X509_pop_free(list, X509_free); }

using Store = openssl::Owned<X509_STORE, X509_STORE_free>;
using BorrowedCertificates = openssl::Owned<STACK_OF(X509), FreeList>;
using OwnedCertificates = openssl::Owned<STACK_OF(X509), FreeListAndCertificates>;

// Parsing the system's bundle takes far longer than a verification, so it is done once.
const STACK_OF(X509) * SystemRoots() {
  // A failed load is kept as well: the null stays for the life of the process, and MakeStore then
  // adds no system roots, since sk_X509_num gives -1 for a null list and its loop does not run.
  static const STACK_OF(X509)* const roots = []() -> STACK_OF(X509) * {
    const Store store(X509_STORE_new());
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
    // Takes a reference to each certificate, so that they outlive this temporary store.
    STACK_OF(X509)* const all = X509_STORE_get1_all_certs(store.get());
    // OpenSSL fills in a certificate's parsed extensions on first use, which writes to it. Doing
    // so inside the static's initializer, where other threads have to wait, keeps later
    // verifications from writing to a shared root.
    for (int i = 0; i < sk_X509_num(all); ++i) CacheExtensions(sk_X509_value(all, i));
    return all;
  }();
  return roots;
}

Result<Store> MakeStore(VerificationMode mode, const CertPool& additional_roots, std::time_t now) {
  Store store(X509_STORE_new());
  if (!store) return openssl::Failure("cannot make a trust store");
  X509_VERIFY_PARAM* parameters = X509_STORE_get0_param(store.get());
  // Contexts made from the store inherit its parameters, so the time and the security level also
  // bind the OCSP responder's certificate, which OCSP_basic_verify checks in a context of its own.
  X509_VERIFY_PARAM_set_time(parameters, now);
  X509_VERIFY_PARAM_set_auth_level(parameters, kSecurityLevel);

  std::vector<X509*> roots;
  for (const Certificate& root : additional_roots.Certificates()) roots.push_back(root.native());
  if (mode == VerificationMode::kSystemAndAdditionalRoots) {
    const STACK_OF(X509)* system = SystemRoots();
    for (int i = 0; i < sk_X509_num(system); ++i) roots.push_back(sk_X509_value(system, i));
  }
  for (X509* root : roots) {
    if (X509_STORE_add_cert(store.get(), root) != 1) return openssl::Failure("cannot trust a root");
  }
  return store;
}

bool IsTimeError(int error) {
  return error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID;
}

// Lets OpenSSL go on after a time error, which is noted, so that a chain that is also forged is not
// reported as merely expired.
int DeferTimeErrors(int passed, X509_STORE_CTX* context) {
  const int error = X509_STORE_CTX_get_error(context);
  if (passed == 1 || !IsTimeError(error)) return passed;
  *static_cast<int*>(X509_STORE_CTX_get_app_data(context)) = error;
  return 1;
}

// The path from the leaf to its root.
Result<OwnedCertificates> VerifyPath(const CertificateChain& chain, X509_STORE* store,
                                     Purpose purpose) {
  // Passed to OpenSSL as untrusted: these can link the leaf to a root, but a root sent in the
  // chain gains no trust by it.
  const BorrowedCertificates offered(sk_X509_new_null());
  for (const Certificate& certificate : chain.Certificates()) {
    if (!offered || sk_X509_push(offered.get(), certificate.native()) <= 0) {
      return openssl::Failure("cannot list the chain");
    }
  }
  const openssl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> context(X509_STORE_CTX_new());
  X509* leaf = chain.LeafCertificate().native();
  // DeferTimeErrors writes here through the context's app data, which therefore has to be set
  // before X509_verify_cert runs. Of several time errors the last one stays.
  int time_error = X509_V_OK;
  if (!context || X509_STORE_CTX_init(context.get(), store, leaf, offered.get()) != 1 ||
      X509_STORE_CTX_set_app_data(context.get(), &time_error) != 1) {
    return openssl::Failure("cannot start the verification");
  }
  X509_STORE_CTX_set_verify_cb(context.get(), DeferTimeErrors);
  // Set on this context only: one on the store would be inherited by the staple's verification,
  // whose responder is certified for OCSP signing instead.
  if (purpose == Purpose::kServerAuthentication &&
      X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return openssl::Failure("cannot require a purpose");
  }

  if (X509_verify_cert(context.get()) != 1) {
    return MakeError(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
  }
  // The callback turned time errors into successes, so X509_verify_cert returns 1 for an expired
  // chain too. Without this check it would be accepted.
  if (time_error != X509_V_OK) {
    return ErrorPtr(std::make_shared<ExpiredError>(X509_verify_cert_error_string(time_error)));
  }
  OwnedCertificates path(X509_STORE_CTX_get1_chain(context.get()));
  if (!path) return openssl::Failure("cannot read the verified path");
  return path;
}

Status VerifyName(X509* leaf, const std::string& name, bool allow_common_name) {
  // With neither subject flag OpenSSL would fall back to the common name when there are no DNS
  // names. A wildcard must fill a whole label: *.example.com matches keys.example.com,
  // k*.example.com does not.
  const unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                         (allow_common_name ? X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT
                                            : X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (name.empty() || X509_check_host(leaf, name.data(), name.size(), flags, nullptr) != 1) {
    return MakeError("the certificate is not valid for the name \"" + name + "\"");
  }
  return kOk;
}

// The responder chooses the digest with which it names certificates.
OCSP_SINGLERESP* FindAnswer(OCSP_BASICRESP* response, const X509* leaf, const X509* issuer) {
  for (int i = 0; i < OCSP_resp_count(response); ++i) {
    OCSP_SINGLERESP* answer = OCSP_resp_get0(response, i);
    auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(answer));
    ASN1_OBJECT* digest_name = nullptr;
    OCSP_id_get0_info(nullptr, &digest_name, nullptr, nullptr, id);
    const EVP_MD* digest = EVP_get_digestbyobj(digest_name);
    if (digest == nullptr) continue;
    const openssl::Owned<OCSP_CERTID, OCSP_CERTID_free> wanted(
        OCSP_cert_to_id(digest, leaf, issuer));
    // The ids match on the issuer's name and key hashes as well as on the serial number. The
    // answer still belongs to the response.
    if (wanted && OCSP_id_cmp(wanted.get(), id) == 0) return answer;
  }
  return nullptr;
}

// X509_cmp_time gives 0 for a malformed time, which fails both.
bool IsAtOrBefore(const ASN1_TIME* time, std::time_t limit) {
  return X509_cmp_time(time, &limit) < 0;
}
bool IsAfter(const ASN1_TIME* time, std::time_t limit) { return X509_cmp_time(time, &limit) > 0; }

Status JudgeAnswer(OCSP_SINGLERESP* answer, std::time_t now) {
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  const int status = OCSP_single_get0_status(answer, nullptr, nullptr, &this_update, &next_update);
  if (status != V_OCSP_CERTSTATUS_GOOD) {
    return MakeError(std::string("the OCSP status is ") + OCSP_cert_status_str(status));
  }
  // The response may start up to 300 seconds from now. A next update must lie later than 300
  // seconds ago; without one, the start must be less than 7 days old: 48 hours pass, 8 days do
  // not.
  const bool current =
      IsAtOrBefore(this_update, now + kClockSkewSeconds) &&
      (next_update != nullptr ? IsAfter(next_update, now - kClockSkewSeconds)
                              : IsAfter(this_update, now - kOpenEndedStapleSeconds));
  if (!current) return MakeError("the OCSP response is not current");
  return kOk;
}

Status VerifyStaple(ByteView staple, STACK_OF(X509) * path, X509_STORE* store, std::time_t now) {
  const auto envelope = openssl::FromDer<OCSP_RESPONSE_free>(d2i_OCSP_RESPONSE, staple);
  if (!envelope || OCSP_response_status(envelope.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    return openssl::Failure("malformed or unsuccessful OCSP response");
  }
  const openssl::Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> response(
      OCSP_response_get1_basic(envelope.get()));
  // OCSP_NOEXPLICIT: only the issuer or its delegate may answer, not just any trusted root.
  if (!response || OCSP_basic_verify(response.get(), path, store, OCSP_NOEXPLICIT) != 1) {
    return openssl::Failure("the OCSP response is not properly signed");
  }
  const X509* leaf = sk_X509_value(path, 0);
  // The path runs from the leaf up. A path of one is a leaf that is itself a trusted root, and it
  // then stands as its own issuer.
  const X509* issuer = sk_X509_num(path) > 1 ? sk_X509_value(path, 1) : leaf;
  OCSP_SINGLERESP* answer = FindAnswer(response.get(), leaf, issuer);
  // The same issuer signs answers for its other certificates, so a good signature does not show
  // that the response is about this leaf.
  if (answer == nullptr) return MakeError("the OCSP response is for another certificate");
  return JudgeAnswer(answer, now);
}

}  // namespace

Status Verifier::VerifyChain(const CertificateChain& chain, const TLSConfig& config,
                             ByteView ocsp_staple) {
  const Status verdict = verify(chain, config, ocsp_staple);
  // OpenSSL's error queue belongs to the thread and may hold entries even after a success. Left
  // there, they could be taken for the failure of a later call.
  ERR_clear_error();
  if (!verdict && config.logger_) {
    config.logger_->Log(LogLevel::kWarning, "chain refused: " + verdict.error()->message());
  }
  return verdict;
}

Status Verifier::verify(const CertificateChain& chain, const TLSConfig& config,
                        ByteView ocsp_staple) {
  using Clock = std::chrono::system_clock;
  const std::time_t now = Clock::to_time_t(config.time_.value_or(Clock::now()));
  const Result<Store> store = MakeStore(config.verification_mode_, config.additional_roots_, now);
  if (!store) return store.error();

  const Result<OwnedCertificates> path = VerifyPath(chain, store->get(), config.purpose_);
  if (!path) return path.error();
  Status named =
      VerifyName(chain.LeafCertificate().native(), config.server_name_, config.allow_common_name_);
  if (!named) return named;

  if (!ocsp_staple.empty()) return VerifyStaple(ocsp_staple, path->get(), store->get(), now);
  if (config.ocsp_mode_ != OCSPMode::kOptional) return MakeError("the OCSP response is missing");
  return kOk;
}

}  // namespace ovtls
