/*
 * Issues X.509 certificates for tests with OpenSSL, and signs the OCSP responses that servers
 * staple to them. Roots, intermediates and leaves all come from MakeCertificate, which generates a
 * key pair, fills in names and extensions, and signs with the issuer's key or, without an issuer,
 * with the new key itself. An issued certificate carries its chain, its own certificate first and
 * the root left out. For that, an authority keeps the root's PEM beside its own certificate and
 * hands it on to the intermediates that it creates.
 */
#include "testing/ca/certificate_authority.h"

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "platform/openssl.h"
#include "platform/ovtls/str.h"

namespace orvane::test {
namespace {

using openssl::Owned;
using Time = Owned<ASN1_TIME, ASN1_TIME_free>;

enum class Role { kAuthority, kLeaf };

// Any nonzero number converts to true, so a call that may report failure with a negative number
// has to be compared before it is passed in, as with `== 1` and `> 0` below.
void Check(bool succeeded) {
  if (!succeeded) throw std::runtime_error(openssl::Failure("test authority failed")->message());
}

Time ToAsn1(Validity::TimePoint time) {
  return Time(ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(time)));
}

openssl::Key ToOpenSsl(const ovtls::KeyPair& key) {
  return openssl::FromDer<EVP_PKEY_free>(d2i_AutoPrivateKey, key.Private().Raw());
}

// The first PEM is the certificate itself; those after it are its issuers.
ovtls::Certificate Parse(const IssuedCertificate& certificate) {
  return ovtls::Certificate::CreateAllFromPEM(certificate.certificates_pem.front())->front();
}

std::string WritePem(auto write) {
  const openssl::Bio memory(BIO_new(BIO_s_mem()));
  Check(memory && write(memory.get()) == 1);
  char* text = nullptr;
  const long size = BIO_get_mem_data(memory.get(), &text);
  // The text belongs to the BIO, so it is copied into the string before the BIO is freed.
  return {text, static_cast<size_t>(size)};
}

void AddNameEntry(X509* certificate, const char* field, ByteView value) {
  // The -1 appends the entry and the 0 gives it a name component of its own, so the entries stand
  // in the order of the calls.
  Check(X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), field, MBSTRING_UTF8,
                                   value.data(), static_cast<int>(value.size()), -1, 0));
}

void AddExtensions(X509* certificate, X509* issuer, const LeafOptions& options, Role role) {
  X509V3_CTX context{};
  // The "hash" and "keyid" values below are worked out from these two certificates. The new one
  // must therefore have its public key already, and the issuer its subject key identifier.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  const auto add = [&](int nid, const std::string& value) {
    const Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    // X509_add_ext adds a copy, so the extension made here is still freed here.
    Check(extension && X509_add_ext(certificate, extension.get(), -1));
  };
  add(NID_basic_constraints, role == Role::kAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_subject_key_identifier, "hash");
  // A certificate that signs itself has no other key to point to.
  if (issuer != certificate) add(NID_authority_key_identifier, "keyid");
  // Collected first, because a certificate may hold an extension only once. A responder that also
  // asks for "serverAuth" gets "OCSPSigning,serverAuth"; with no usages the extension is left out,
  // which restricts nothing.
  std::vector<std::string> usages;
  if (options.ocsp_responder) usages.emplace_back("OCSPSigning");
  if (!options.extended_key_usage.empty()) usages.push_back(options.extended_key_usage);
  if (!usages.empty()) add(NID_ext_key_usage, ovtls::str::join(usages, ","));
  if (!options.dns_names.empty()) {
    // The names "a.test" and "b.test" become "DNS:a.test,DNS:b.test".
    add(NID_subject_alt_name, "DNS:" + ovtls::str::join(options.dns_names, ",DNS:"));
  }
}

// Without an issuer the certificate signs itself.
IssuedCertificate MakeCertificate(const LeafOptions& options, Role role,
                                  const IssuedCertificate* issuer, const std::string& root_pem) {
  // Shared by all authorities of the process, so no two certificates get the same serial number.
  // OCSP tells the certificates of one issuer apart by it. Atomic, as tests may issue from several
  // threads.
  static std::atomic<long> last_serial = 0;
  const ovtls::KeyPair key = *ovtls::KeyPair::Generate(options.key_type);
  const Owned<X509, X509_free> owned(X509_new());
  X509* made = owned.get();
  Check(made && X509_set_version(made, X509_VERSION_3) &&
        ASN1_INTEGER_set(X509_get_serialNumber(made), ++last_serial) &&
        X509_set1_notBefore(made, ToAsn1(options.validity.from).get()) &&
        X509_set1_notAfter(made, ToAsn1(options.validity.until).get()) &&
        X509_set_pubkey(made, ToOpenSsl(key).get()));
  AddNameEntry(made, "O", "Orvane Tests");
  if (!options.common_name.empty()) AddNameEntry(made, "CN", options.common_name);

  // Kept in a variable because `signer` points into it until the certificate is signed.
  const auto parent = issuer ? std::optional(Parse(*issuer)) : std::nullopt;
  X509* signer = parent ? parent->native() : made;
  AddExtensions(made, signer, options, role);
  // Signing comes last, since the signature covers the names, the key and the extensions set
  // before. X509_sign returns the size of the signature, hence the comparison.
  Check(X509_set_issuer_name(made, X509_get_subject_name(signer)) &&
        X509_sign(made, ToOpenSsl(issuer ? issuer->key : key).get(), EVP_sha256()) > 0);

  IssuedCertificate result{{WritePem([&](BIO* out) { return PEM_write_bio_X509(out, made); })},
                           key};
  if (issuer != nullptr) {
    std::ranges::remove_copy(issuer->certificates_pem, std::back_inserter(result.certificates_pem),
                             root_pem);
  }
  return result;
}

int ToOcspStatus(StapleOptions::Status status) {
  if (status == StapleOptions::Status::kGood) return V_OCSP_CERTSTATUS_GOOD;
  if (status == StapleOptions::Status::kRevoked) return V_OCSP_CERTSTATUS_REVOKED;
  return V_OCSP_CERTSTATUS_UNKNOWN;
}

}  // namespace

std::string IssuedCertificate::ChainPem() const { return ovtls::str::join(certificates_pem, ""); }

ovtls::CertificateChain IssuedCertificate::Chain() const {
  return *ovtls::CertificateChain::CreateFromPEM(ChainPem());
}

std::string IssuedCertificate::PrivateKeyPem() const {
  return WritePem([&](BIO* out) {
    // Without a cipher the key is written unencrypted, so reading it takes no password.
    return PEM_write_bio_PrivateKey(out, ToOpenSsl(key).get(), nullptr, nullptr, 0, nullptr,
                                    nullptr);
  });
}

// With no issuer nothing is dropped from the chain, so the first PEM is the root's own. It is read
// from `own_`, which the class must therefore declare before `root_pem_`.
CertificateAuthority::CertificateAuthority(const std::string& name, Validity validity)
    : own_(MakeCertificate({.common_name = name, .validity = validity}, Role::kAuthority, nullptr,
                           "")),
      root_pem_(own_.certificates_pem.front()) {}

CertificateAuthority::CertificateAuthority(IssuedCertificate own, std::string root_pem)
    : own_(std::move(own)), root_pem_(std::move(root_pem)) {}

CertificateAuthority CertificateAuthority::NewIntermediate(const std::string& name,
                                                           Validity validity) const {
  const LeafOptions options{.common_name = name, .validity = validity};
  return {MakeCertificate(options, Role::kAuthority, &own_, root_pem_), root_pem_};
}

// Holds the root alone, so a peer that verifies with it needs the intermediates from the chain
// that it is sent.
ovtls::CertPool CertificateAuthority::RootPool() const {
  ovtls::CertPool pool;
  Check(pool.AddFromPEM(root_pem_).ok());
  return pool;
}

IssuedCertificate CertificateAuthority::Issue(const LeafOptions& options) const {
  return MakeCertificate(options, Role::kLeaf, &own_, root_pem_);
}

IssuedCertificate CertificateAuthority::IssueFor(const std::string& name, Validity validity) const {
  // The name goes into the alternative names as well as the common name, because TLS clients match
  // host names against the former.
  return Issue({.common_name = name, .dns_names = {name}, .validity = validity});
}

std::string CertificateAuthority::Staple(const IssuedCertificate& certificate,
                                         const StapleOptions& options) const {
  // The id is made of the serial number and hashes of the issuer's name and key. It takes this
  // authority for the issuer, so the response matches only certificates that it issued itself.
  // SHA-1 serves here just to identify; the signature uses SHA-256.
  const Owned<OCSP_CERTID, OCSP_CERTID_free> id(
      OCSP_cert_to_id(EVP_sha1(), Parse(certificate).native(), Parse(own_).native()));
  const Time this_update = ToAsn1(options.validity.from);
  // A null time leaves the field out of the response.
  const Time next_update = options.has_next_update ? ToAsn1(options.validity.until) : nullptr;
  const IssuedCertificate& signer = options.signer ? *options.signer : own_;

  const Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> response(OCSP_BASICRESP_new());
  // The reason and the revocation time count only for a revoked certificate. A separate signer's
  // certificate is included, since the verifier may not have it; when the authority signs itself,
  // OCSP_NOCERTS leaves its certificate out.
  Check(id && response &&
        OCSP_basic_add1_status(response.get(), id.get(), ToOcspStatus(options.status),
                               OCSP_REVOKED_STATUS_KEYCOMPROMISE, this_update.get(),
                               this_update.get(), next_update.get()) &&
        OCSP_basic_sign(response.get(), Parse(signer).native(), ToOpenSsl(signer.key).get(),
                        EVP_sha256(), nullptr, options.signer ? 0 : OCSP_NOCERTS));
  // Successful means that the responder gave an answer, even where that answer is that the
  // certificate is revoked.
  const Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> envelope(
      OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, response.get()));
  Check(envelope != nullptr);
  return openssl::ToDer<std::string>(i2d_OCSP_RESPONSE, envelope.get());
}

}  // namespace orvane::test
