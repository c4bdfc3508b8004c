/*
 * Turns a verified key pack and a profile that comes separately into the participant's info
 * record, and brings a signature field of any length to the fixed size.
 */
#include "meeting/keying/key_pack.h"

#include <algorithm>
#include <utility>

namespace orvane {

ParticipantInfoUser participantInfoUserFromPKP(const VerifiedKeyPack& pkp,
                                               const ParticipantProfile& profile) {
  ParticipantInfoUser::Fields fields;
  fields.uid = pkp.uid;
  fields.participant = pkp.participant;
  // Must follow the copy of the participant, which would overwrite the profile.
  fields.participant.profile = profile;
  fields.pkp_hash = pkp.hash.get_annexless().toProtoBytes();
  if (const auto& full = pkp.hash.get_full()) fields.pkp_full_hash = full->toProtoBytes();
  fields.device_public_key_hex = pkp.signing_key.PublicKeyHex();
  fields.untrusted_ov_device_id = pkp.untrusted_ov_device_id;
  fields.identity = {pkp.id_visibility, pkp.id_info, nullptr};
  if (pkp.x509_chain) fields.identity.set_x509_chain(*pkp.x509_chain);
  fields.must_send_challenges = pkp.must_send_challenges;
  fields.pqc_enabled = pkp.pqc_key.has_value();
  fields.pqc_version = pkp.pqc_version;
  return ParticipantInfoUser(std::move(fields));
}

wexabox::signing::DetachedSig SignatureFromField(ByteView field) {
  // Starts as all zeros, so a field of 10 bytes leaves 54 zeros behind it, while one of 70 loses
  // its last 6.
  wexabox::signing::DetachedSig signature{};
  std::copy_n(field.begin(), std::min(field.size(), signature.size()), signature.begin());
  return signature;
}

}  // namespace orvane
