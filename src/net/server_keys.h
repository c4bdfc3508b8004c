// The key server's signing keys that the library trusts.

#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include <google/protobuf/map.h>
#include <google/protobuf/repeated_field.h>

#include "core/clock.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "keys/signing_key.h"
#include "orvane/participant.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

// A key is trusted when it has signed itself and is signed by the leaf of a certificate chain that
// leads to one of the trust anchors of the settings, carries a name allowed for the key server, and
// comes with a good OCSP staple. Thread-safe.
class IServerKeys {
 public:
  using KeyList = std::list<SigningKeyVerifyingOnlyWithLifespan>;
  using OfferedKeys = google::protobuf::RepeatedPtrField<orvaned::v1::ServerKey>;
  using CertificateChains =
      google::protobuf::Map<std::string, orvaned::v1::StapledX509CertificateChain>;
  // What a signature covers, given the server key that is supposed to have made it.
  using HashForKey = std::function<Hash32(const wexabox::signing::PublicKey&)>;

  virtual ~IServerKeys() = default;

  // Adopts the keys that another instance has verified, unless this one holds keys already.
  virtual void InitWithVerifiedKeys(const KeyList& keys) = 0;

  // Fetches the keys from the key server, then goes on like the other form. Wants a worker context.
  virtual void UpdateServerKeys(const ContextPtr& ctx) = 0;
  // Replaces the stored keys with those of `further_key` (may be null) and `keys` that verify. If
  // none does, the stored keys stay. Throws if there are none either, if a chain lacks its staple,
  // or if every chain has expired. `meeting` names the occasion in the telemetry of a failure.
  virtual void UpdateServerKeys(const ContextPtr& ctx, const OfferedKeys& keys,
                                const orvaned::v1::ServerKey* further_key,
                                const CertificateChains& chains, const MeetingDesc& meeting) = 0;

  // Throws unless a stored key that is valid at `time` made `sig`. `hash` runs under this object's
  // lock and must not call back into it.
  virtual void VerifyServerSignature(const ContextPtr& ctx, std::string_view label,
                                     const HashForKey& hash,
                                     const wexabox::signing::DetachedSig& sig, UtcTime time) = 0;

  virtual bool HasServerKey(const wexabox::signing::PublicKey& key) const = 0;
  // The key that last verified a signature stands first.
  virtual KeyList GetVerifiedServerSigningKeys() const = 0;
};

class ServerKeys : public Contextified, public LabelingLogger, public IServerKeys {
 public:
  explicit ServerKeys(GlobalContext* gctx);

  void InitWithVerifiedKeys(const KeyList& keys) override;
  void UpdateServerKeys(const ContextPtr& ctx) override;
  void UpdateServerKeys(const ContextPtr& ctx, const OfferedKeys& keys,
                        const orvaned::v1::ServerKey* further_key, const CertificateChains& chains,
                        const MeetingDesc& meeting) override;
  void VerifyServerSignature(const ContextPtr& ctx, std::string_view label, const HashForKey& hash,
                             const wexabox::signing::DetachedSig& sig, UtcTime time) override;
  bool HasServerKey(const wexabox::signing::PublicKey& key) const override;
  KeyList GetVerifiedServerSigningKeys() const override;

 private:
  void verifyAndStoreLocked(const ContextPtr& ctx, const OfferedKeys& keys,
                            const orvaned::v1::ServerKey* further_key,
                            const CertificateChains& chains);

  mutable std::mutex mutex_;
  KeyList keys_;  // Never emptied once it has been filled.
};

}  // namespace orvane
