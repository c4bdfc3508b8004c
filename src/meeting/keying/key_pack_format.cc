/*
 * Computes what the device signs for its KEM key and checks the key server's signature on a
 * meeting binding. Maker and verifier share this code, since a difference in the hashed material
 * would make a good signature fail.
 */
#include "meeting/keying/key_pack_format.h"

#include "crypto/labels.h"
#include "crypto/woof_hasher.h"
#include "keys/domain_hashes.h"
#include "net/server_keys.h"
#include "proto/client/announcement.pb.h"
#include "proto/orvaned/v1/key_signing.pb.h"

namespace orvane {

Hash32 PQCAnnouncementHash(const MeetingDesc& desc, const MeetingParticipant& participant,
                           const wexabox::signing::PublicKey& device_key,
                           const wexabox::encryption::asymmetric::PublicKey& encryption_key,
                           const client::EncryptionKeyPQCAnnouncementTransport& transport) {
  // The transport goes in whole, so the signature also covers the version in its spare fields.
  client::EncryptionKeyPQCAnnouncementSigMaterial material;
  *material.mutable_eka() = encKeyAnnounceMaterial(desc, participant, device_key, encryption_key);
  *material.mutable_transport() = transport;
  return woofSha256(material);
}

void VerifyMeetingBinding(const ContextPtr& ctx, IServerKeys& server_keys,
                          const orvaned::v1::MeetingBindingRequestWOOF& request,
                          const wexabox::signing::DetachedSig& self_sig, const Lifespan& lifespan,
                          const wexabox::signing::DetachedSig& server_sig) {
  // The server's key is itself part of the signed material, so the hash can be built only once a
  // key has been picked.
  const auto binding_hash = [&](const wexabox::signing::PublicKey& server_key) {
    return woofSha256(
        meetingBindingWoof(request, self_sig, lifespan.start, lifespan.end, server_key));
  };
  server_keys.VerifyServerSignature(ctx, labels::kSigMeetingBinding, binding_hash, server_sig,
                                    lifespan.start);
}

}  // namespace orvane
