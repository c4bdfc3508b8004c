// What the maker and the verifier of a key pack must agree on beyond the schema.

#pragma once

#include "core/context.h"
#include "crypto/asymmetric.h"
#include "crypto/signing.h"
#include "keys/lifespan.h"
#include "orvane/participant.h"
#include "proto/client/fwd.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

class IServerKeys;

// The places of the announcements among the annex's spare strings.
inline constexpr int kX509AnnouncementSlot = 0;
inline constexpr int kPQCAnnouncementSlot = 1;

// What the device signs to announce its KEM key. It includes the X25519 key, so the two cannot be
// taken from different packs.
Hash32 PQCAnnouncementHash(const MeetingDesc& desc, const MeetingParticipant& participant,
                           const wexabox::signing::PublicKey& device_key,
                           const wexabox::encryption::asymmetric::PublicKey& encryption_key,
                           const client::EncryptionKeyPQCAnnouncementTransport& transport);

// Throws unless a key of the key server, valid when the lifespan began, has signed the binding.
// Whether the lifespan is over is not looked at.
void VerifyMeetingBinding(const ContextPtr& ctx, IServerKeys& server_keys,
                          const orvaned::v1::MeetingBindingRequestWOOF& request,
                          const wexabox::signing::DetachedSig& self_sig, const Lifespan& lifespan,
                          const wexabox::signing::DetachedSig& server_sig);

}  // namespace orvane
