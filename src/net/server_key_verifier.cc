/*
 * Checks the server's certificate chains when constructed and keeps the public key of each leaf
 * that passes, under the name of its chain. verifyAndGetServerSigningKey then uses the server
 * key's fingerprint as that name, and accepts the key only if the leaf found there has signed it.
 * A chain that fails verification is logged and left out, so construction can succeed with few or
 * no leaf keys, and a server key that refers to a missing one is refused at the lookup. If all the
 * chains have merely expired, construction throws and points to the system clock.
 */
#include "net/server_key_verifier.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "core/exceptions.h"
#include "core/hex.h"
#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "net/orvaned_client.h"
#include "net/ovtls_logger.h"
#include "net/trust_anchors.h"
#include "platform/orvane_ctx.h"
#include "platform/ovtls/str.h"
#include "proto/orvaned/v1/auth.pb.h"

namespace orvane {
namespace {

namespace signing = wexabox::signing;

// makeConfig logs and throws under this name, which is that of the method it works for.
constexpr char kVerifyChains[] = "verifyChainsWithOCSP";

// Each reason starts with its own line break, so the text is appended without a separator.
class ChainNotVerified : public std::runtime_error {
 public:
  explicit ChainNotVerified(const std::string& reasons)
      : runtime_error("failed to verify cert chain" + reasons) {}
};

// The chain failed for no other reason than the time.
class ChainExpired : public ChainNotVerified {
 public:
  using ChainNotVerified::ChainNotVerified;
};

// Starts at 1 because certificate 0 is the leaf. Of three certificates it joins the last two, and
// for a leaf alone it returns an empty string.
std::string IntermediatesOf(const v1::StapledX509CertificateChain& chain) {
  std::string pem;
  for (int i = 1; i < chain.certificates_size(); ++i) pem += chain.certificates(i).pem();
  return pem;
}

}  // namespace

ServerKeyVerifier::ServerKeyVerifier(GlobalContext* gctx, const ContextPtr& ctx,
                                     const IServerKeys::CertificateChains& chains)
    : Contextified(gctx), LabelingLogger(GetLog(), "ServerKeys"), ctx_(ctx) {
  const auto client = gctx->GetOVClient();
  // Must be set before the chains are verified, since verifyChain tries each of these names.
  names_ = wContext::OrvaneCtx::Get().GetServerKeysPossibleCertNames(client->GetAddress(),
                                                                     client->IsDev());
  verifyChainsWithOCSP(chains);
}

ovtls::TLSConfig ServerKeyVerifier::makeConfig() const {
  auto roots = GetTrustAnchors();
  if (!roots) {
    const std::string text = "failed to parse root cert pool: " + roots.error()->message();
    OV_LOG_AS(*this, kVerifyChains, ctx_, kError, text);
    OV_THROW_AS(kVerifyChains, kGeneric, kServerCertificateChain, text);
  }
  ovtls::TLSConfig config;
  config.SetVerificationMode(ovtls::VerificationMode::kAdditionalRootsOnly);
  config.SetAdditionalTrustedCerts(*std::move(roots));
  config.SetOCSPMode(ovtls::OCSPMode::kRequired);
  // A certificate that carries the server's name but was issued for signing code or mail speaks
  // for no server.
  config.SetRequiredPurpose(ovtls::Purpose::kServerAuthentication);
  // Read once, so that the chains of one answer are judged at the same moment. The server name is
  // still missing from the config and is set by verifyChain.
  config.SetVerificationTime(GetClock()->UTCnow());
  config.SetLogger(std::make_shared<OVTLSLogger>(GCtx(), ctx_));
  return config;
}

void ServerKeyVerifier::verifyChainsWithOCSP(const IServerKeys::CertificateChains& chains) {
  ovtls::TLSConfig config = makeConfig();
  size_t expired = 0;
  // The server chooses how many chains it sends, so those that fail cost the log one line for the
  // whole answer: the first in full, and how many failed.
  size_t failed = 0;
  std::string first_failed;
  for (const auto& [name, chain] : chains) {
    const std::string& staple = chain.ocsp_staple().response();
    // Thrown outside the try block below, so one incomplete chain fails the whole answer, whereas
    // a chain that does not verify is only skipped.
    if (chain.certificates().empty() || staple.empty()) {
      OV_THROW(kGeneric, kServerCertificateChain,
               "OCSP could not verify: chain or OCSP response was empty");
    }
    const std::string& leaf = chain.certificates(0).pem();
    const std::string intermediates = IntermediatesOf(chain);
    try {
      // The leaf goes first, as verifyChain returns the key of the first certificate in the text.
      leaf_keys_.emplace(name, verifyChain(leaf + intermediates, staple, config));
    } catch (const std::exception& error) {
      if (dynamic_cast<const ChainExpired*>(&error)) ++expired;
      // The increment yields the old value, so only the first failure is written out in full.
      if (failed++ == 0) {
        first_failed = StrCat("Target cert: ", leaf, "\nIntermediates: ", intermediates,
                              "\nOCSP: ", hexEncode(staple), "\nException: ", error.what());
      }
    }
  }
  if (failed > 0) {
    OV_LOG_ERROR(ctx_, "Failed to verify cert chain for domains: ", ovtls::str::join(names_, ","),
                 "\n", first_failed, "\n(", failed, " of ", chains.size(), " chains failed)");
  }
  // Of three chains, two expired and one with a bad signature give 2 against 3, so nothing is
  // thrown here. The expiry error is kept for answers where the time explains each failure.
  if (expired == chains.size()) {
    OV_THROW_INTERNAL(kServerCertificatesExpired, kServerKeysUnverified,
                      "ServerKeys: no valid certificates, possible incorrect local time. Please "
                      "check the system clock and try again.");
  }
}

// One matching name is enough. `config` is shared between calls, and its server name is
// overwritten for each name tried.
ovtls::PublicKey ServerKeyVerifier::verifyChain(const std::string& pem, const std::string& staple,
                                                ovtls::TLSConfig& config) const {
  const auto chain = ovtls::CertificateChain::CreateFromPEM(pem);
  if (!chain) throw std::runtime_error("failed to create cert chain: " + chain.error()->message());

  // Starts false when there are no names, as the loop would then find no failure and the chain
  // would pass for expired.
  bool only_expiry = !names_.empty();
  std::string reasons;  // Carried by the exception, so that only the caller logs them.
  for (const std::string& name : names_) {
    config.SetServerName(name);
    const ovtls::Status verified = ovtls::Verifier::VerifyChain(*chain, config, staple);
    if (verified) {
      auto key = chain->GetLeafPublicKey();
      if (!key) throw std::runtime_error(key.error()->message());
      return *std::move(key);
    }
    reasons += StrCat("\nfailed to validate chain using name: ", name,
                      " err: ", verified.error()->message());
    // Stays false once any name has failed for another reason, whatever the names after it give.
    only_expiry = only_expiry && verified.FailedWith<ovtls::ExpiredError>();
  }
  if (only_expiry) throw ChainExpired(reasons);
  throw ChainNotVerified(reasons);
}

// Both signatures cover the same hash of the whole inner key message, lifespan included, so a
// changed lifespan breaks both. The first shows that the sender holds the signing key, the second
// that the certificate's owner vouches for it.
SigningKeyVerifyingOnlyWithLifespan ServerKeyVerifier::verifyAndGetServerSigningKey(
    const v1::ServerKey& key) const {
  const Hash32 hash = woofSha256(key.key());
  const auto public_key = signing::PublicKey::from_string(key.key().key().key());
  try {
    signing::verify_hash(public_key, labels::kSigServerKey, hash, key.sig().sig());
  } catch (const std::exception& error) {
    // Not logged here: the caller logs the keys it refuses once for the whole answer.
    throw std::runtime_error(StrCat("failed to verify server key self sig: ", error.what()));
  }

  const auto leaf_key = leaf_keys_.find(key.fingerprint());
  if (leaf_key == leaf_keys_.end()) {
    OV_THROW(kGeneric, kServerKeyFingerprint, "Server key fingerprint not found in extracted keys");
  }
  try {
    signing::p256::verify_hash(leaf_key->second, std::nullopt, hash,
                               {key.keyserver_binding_bundle().sig().sig()});
  } catch (const std::exception& error) {
    throw std::runtime_error(StrCat("failed to verify extracted key sig: ", error.what()));
  }
  // The lifespan is not compared with the time here. It is handed on together with the clock.
  return {public_key, Lifespan(key.key().lifespan()), GetClock()};
}

}  // namespace orvane
