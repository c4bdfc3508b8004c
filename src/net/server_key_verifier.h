#pragma once

#include <map>
#include <string>
#include <vector>

#include "net/server_keys.h"
#include "platform/ovtls/verifier.h"

namespace orvane {

// Judges the keys of one answer of the key server, by the certificate chains that came with them.
class ServerKeyVerifier : public Contextified, public LabelingLogger {
 public:
  // Verifies the chains; those that fail are logged and left out. Throws if one lacks its
  // certificates or its staple, or if there is none but expired ones.
  ServerKeyVerifier(GlobalContext* gctx, const ContextPtr& ctx,
                    const IServerKeys::CertificateChains& chains);

  // Throws unless the key has signed itself and the leaf of a verified chain has signed it. Its
  // lifespan is judged only when it verifies a signature.
  SigningKeyVerifyingOnlyWithLifespan verifyAndGetServerSigningKey(
      const orvaned::v1::ServerKey& key) const;

 private:
  void verifyChainsWithOCSP(const IServerKeys::CertificateChains& chains);
  ovtls::TLSConfig makeConfig() const;
  // The leaf's key. Throws std::runtime_error unless the chain is good for one of `names_`.
  ovtls::PublicKey verifyChain(const std::string& pem, const std::string& staple,
                               ovtls::TLSConfig& config) const;

  const ContextPtr ctx_;
  std::vector<std::string> names_;
  std::map<std::string, ovtls::PublicKey> leaf_keys_;  // By the name of their chain.
};

}  // namespace orvane
