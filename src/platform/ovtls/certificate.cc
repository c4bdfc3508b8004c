/*
 * Parses X.509 certificates from PEM or DER with OpenSSL and groups them into chains and pools.
 * Both parsers hand each raw X509 to the Certificate constructor, which takes ownership and
 * decodes the extensions before any copy can share it. Chains and pools read PEM through the same
 * function, so both refuse malformed text and text without a certificate. A chain keeps a private
 * key found beside its certificates, but compares it with the leaf only when the key is asked for.
 */
#include "platform/ovtls/certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/openssl.h"

namespace ovtls {
namespace {

namespace openssl = orvane::openssl;

std::optional<std::string> FindCommonName(const X509_NAME* name) {
  // Starting from -1 includes the first entry in the search. If the name has several common names,
  // the first one counts.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  unsigned char* utf8 = nullptr;
  const int size =
      ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (size < 0) return std::nullopt;
  // OpenSSL allocated the buffer for the conversion, so it must be freed here, after the text has
  // been copied out.
  const openssl::Owned<unsigned char, [](unsigned char* text) { OPENSSL_free(text); }> owned(utf8);
  return orvane::ToString({utf8, static_cast<size_t>(size)});
}

// The PEM reader reports the end of its input as one more error.
bool ReachedEndOfPem() {
  // Peeks, so that the error stays queued for Failure when it is not the end of the input.
  const unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

}  // namespace

Result<std::string> CertificateName::CommonName() const {
  if (!common_name_) return MakeError("the name has no common name");
  return *common_name_;
}

Certificate::Certificate(X509* adopted) : certificate_(adopted, X509_free) {
  CacheExtensions(adopted);
}

void CacheExtensions(X509* certificate) {
  // The decoding may queue errors of its own. The mark drops those and keeps whatever was queued
  // before.
  ERR_set_mark();
  // Purpose -1 checks no purpose and only makes OpenSSL decode the extensions.
  X509_check_purpose(certificate, -1, 0);
  ERR_pop_to_mark();
}

Result<Certificate> Certificate::CreateFromDER(ByteView der) {
  auto parsed = openssl::FromDer<X509_free>(d2i_X509, der);
  if (!parsed) return openssl::Failure("malformed certificate");
  return Certificate(parsed.release());
}

Result<std::vector<Certificate>> Certificate::CreateAllFromPEM(std::string_view pem) {
  const openssl::Bio text = openssl::ReadFrom(pem);
  if (!text) return openssl::Failure("cannot read PEM text");
  std::vector<Certificate> certificates;
  // Null means either the end of the text or a malformed certificate; the error queue tells which
  // after the loop.
  while (X509* parsed = PEM_read_bio_X509(text.get(), nullptr, openssl::NoPassword, nullptr)) {
    certificates.push_back(Certificate(parsed));
  }
  if (!ReachedEndOfPem()) return openssl::Failure("malformed certificate");
  // The expected end-of-input error must not linger in the thread's queue, where a later call
  // could take it for its own.
  ERR_clear_error();
  if (certificates.empty()) return MakeError("no certificate in the PEM text");
  return certificates;
}

Result<PublicKey> Certificate::GetPublicKey() const {
  return PublicKey::fromOpenSsl(X509_get0_pubkey(native()));
}

CertificateName Certificate::SubjectName() const {
  return CertificateName(FindCommonName(X509_get_subject_name(native())));
}

std::string Certificate::Raw() const { return openssl::ToDer<std::string>(i2d_X509, native()); }

Result<CertificateChain> CertificateChain::CreateFromPEM(std::string_view pem) {
  Result<std::vector<Certificate>> certificates = Certificate::CreateAllFromPEM(pem);
  if (!certificates) return certificates.error();
  CertificateChain chain(std::move(*certificates));
  // Matches the end of the marker line, so "BEGIN PRIVATE KEY-----" and "BEGIN EC PRIVATE
  // KEY-----" both count. A key that cannot be read does not fail the chain; GetLeafPrivateKey
  // reports it as missing.
  if (pem.find("PRIVATE KEY-----") != pem.npos) {
    if (const Result<PrivateKey> key = PrivateKey::CreateFromPEM(pem)) chain.private_key_ = *key;
  }
  return chain;
}

Result<CertificateChain> CertificateChain::CreateFromDERList(
    const std::vector<std::string>& certificates) {
  // LeafCertificate takes the front of the list without a check, so no chain may be built empty.
  if (certificates.empty()) return MakeError("the chain has no certificate");
  std::vector<Certificate> parsed;
  for (const std::string& der : certificates) {
    const Result<Certificate> certificate = Certificate::CreateFromDER(der);
    if (!certificate) return certificate.error();
    parsed.push_back(*certificate);
  }
  return CertificateChain(std::move(parsed));
}

std::vector<std::string> CertificateChain::AllRawCertificates() const {
  std::vector<std::string> raw;
  raw.reserve(certificates_.size());
  for (const Certificate& certificate : certificates_) raw.push_back(certificate.Raw());
  return raw;
}

Result<PrivateKey> CertificateChain::GetLeafPrivateKey() const {
  if (!private_key_) return MakeError("the chain has no readable private key");
  const Result<PublicKey> own = private_key_->ToPublicKey();
  const Result<PublicKey> leaf = GetLeafPublicKey();
  // Compares public halves: the one derived from the private key must equal the one in the leaf
  // certificate.
  if (!own || !leaf || *own != *leaf) return MakeError("the private key is not the leaf's");
  return *private_key_;
}

Status CertPool::AddFromPEM(std::string_view pem) {
  // Parsed into a list of its own first, so a malformed certificate leaves the pool as it was.
  const Result<std::vector<Certificate>> parsed = Certificate::CreateAllFromPEM(pem);
  if (!parsed) return parsed.error();
  certificates_.insert(certificates_.end(), parsed->begin(), parsed->end());
  return kOk;
}

}  // namespace ovtls
