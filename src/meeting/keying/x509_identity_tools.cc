/*
 * Signs a meeting binding with the key of an X.509 leaf, and checks such a signature from another
 * participant. Both directions fill the same request and hash it with the same function, so a
 * difference in user, participant, device key or meeting gives another digest and the signature no
 * longer fits. Signing takes the user id and device key from the local contexts, checking takes
 * them from the device announcement. Checking hands out the chain only after parsing, chain
 * validation and the signature check have all passed. Errors from the certificate and key calls
 * are logged and become an empty result.
 */
#include "meeting/keying/x509_identity_tools.h"

#include <memory>
#include <vector>

#include "core/proto_util.h"
#include "crypto/woof_hasher.h"
#include "keys/device_key.h"
#include "keys/domain_hashes.h"
#include "net/ovtls_logger.h"
#include "platform/ovtls/verifier.h"
#include "proto/client/announcement.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"

namespace orvane {

Hash32 hashMeetingBindingRequestWOOF(const orvaned::v1::MeetingBindingRequestWOOF& request) {
  return woofSha256(request);
}

X509IdentityTools::X509IdentityTools(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(gctx->GetLog(), "X509IdentityTools") {}

std::string X509IdentityTools::Sign(const ContextPtr& ctx, const MeetingParticipant& participant,
                                    const MeetingDesc& desc) const {
  // Has to be declared before the two wipes: locals are destroyed in reverse order, so the strings
  // still exist when the wipes are destroyed, whichever return is taken.
  InitUserPersistentAuthOptions options = GCtx()->GetInitAuthOptions();
  // The chain's text may hold the private key too.
  const ScopedWipe wipe_chain(options.x509_cert_chain_pem), wipe_key(options.x509_private_key_pem);
  if (options.x509_cert_chain_pem.empty()) return {};

  // Gives the same empty string as having no chain at all, so a caller can tell the two apart only
  // by the log.
  const auto give_up = [&](const char* text, const ovtls::ErrorPtr& error) {
    OV_LOG_AS(*this, "Sign", ctx, kError, text, error->message());
    return std::string();
  };

  const auto chain = ovtls::CertificateChain::CreateFromPEM(options.x509_cert_chain_pem);
  if (!chain) return give_up("failed to parse certificate chain: ", chain.error());

  // An empty key field means that the key is expected within the chain's own PEM text. The flag
  // also picks the error text below, so that the log names the input that was really read.
  const bool separate_key = !options.x509_private_key_pem.empty();
  const auto key = separate_key ? ovtls::PrivateKey::CreateFromPEM(options.x509_private_key_pem)
                                : chain->GetLeafPrivateKey();
  if (!key) {
    return give_up(separate_key ? "failed to parse private key: "
                                : "certificate chain must have a private key: ",
                   key.error());
  }

  const auto signature = key->Sign(hashMeetingBindingRequestWOOF(meetingBindingRequestWoof(
      GCtx()->GetUID(), participant, ctx->GetDeviceKey().PublicSigningKey(), desc)));
  if (!signature) return give_up("signing error: ", signature.error());

  client::X509Announcement announcement;
  // The order is kept, because Verify rebuilds the chain from this list and takes the leaf from
  // it.
  for (const std::string& der : chain->AllRawCertificates()) announcement.add_certificates(der);
  announcement.set_sig(*signature);
  return protoSerializeToString(announcement);
}

std::optional<ovtls::CertificateChain> X509IdentityTools::Verify(
    const ContextPtr& ctx, const client::DeviceKeyAnnouncement& device,
    const client::X509Announcement& announcement, const MeetingParticipant& participant,
    const MeetingDesc& desc) const {
  const auto refuse = [&](const char* text, const ovtls::ErrorPtr& error) {
    OV_LOG_AS(*this, "Verify", ctx, kError, text, ": mp: ", participant.printf(),
              " err: ", error->message());
    return std::nullopt;
  };

  // An announcement without certificates arrives here as an empty list and is refused like any
  // other bad one.
  const auto chain = ovtls::CertificateChain::CreateFromDERList(
      {announcement.certificates().begin(), announcement.certificates().end()});
  if (!chain) return refuse("failed to parse X509 chain", chain.error());

  const auto leaf_key = chain->GetLeafPublicKey();
  if (!leaf_key) return refuse("no leaf certificate found", leaf_key.error());

  // The signature alone proves little, since anyone can issue a chain for themselves and sign with
  // its leaf. Both checks have to pass.
  if (const auto valid = validateChain(ctx, *chain); !valid) {
    return refuse("failed to validate X509 chain", valid.error());
  }

  const Hash32 statement = hashMeetingBindingRequestWOOF(meetingBindingRequestWoof(
      UserID(device.uid()), participant,
      wexabox::signing::PublicKey::from_string(device.device_public_key()), desc));
  if (const auto signed_by_leaf = leaf_key->Verify(statement, announcement.sig());
      !signed_by_leaf) {
    return refuse("signature verify failed", signed_by_leaf.error());
  }
  return *chain;
}

// No name is expected of a participant: the host shows the one that the leaf has.
ovtls::Status X509IdentityTools::validateChain(const ContextPtr& ctx,
                                               const ovtls::CertificateChain& chain) const {
  // The leaf's own name becomes the expected server name, so a leaf for "Alice Example" is
  // compared with "Alice Example". A leaf without a common name is refused here, as there would be
  // nothing to compare.
  const auto common_name = chain.LeafCertificate().SubjectName().CommonName();
  if (!common_name) return common_name.error();

  ovtls::TLSConfig config;
  config.SetOCSPMode(ovtls::OCSPMode::kOptional);
  config.SetLogger(std::make_shared<OVTLSLogger>(GCtx(), ctx));
  config.SetServerName(*common_name);
  config.SetAllowCommonNameCheck(true);
  // Validity periods are judged by the context's clock, not by a direct reading of the system's.
  // The cast only changes the duration type to the one that system_clock uses.
  config.SetVerificationTime(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(GetClock()->UTCnow()));
  return ovtls::Verifier::VerifyChain(chain, config, /*ocsp_staple=*/{});
}

}  // namespace orvane
