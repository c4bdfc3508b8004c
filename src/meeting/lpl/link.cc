/*
 * Names and checks the links of the chain, and converts participants to and from the entries that
 * links carry. A link's name is computed from its state, and a shortened form of that name is the
 * key it is stored under. Keyed and past members each have a writer and a reader here. The writers
 * fill an entry's annex before they hash it, and the readers check that hash before they use any
 * field, so a pair must change together.
 */
#include "meeting/lpl/link.h"

#include <utility>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_util.h"
#include "keys/signing_key.h"
#include "meeting/keying/annex.h"
#include "proto/client/lpl.pb.h"

namespace orvane::lpl {
namespace {

using Reason = HeartbeatFailureServerReason;

client::LPLMemberProfile toLPLMemberProfile(const ParticipantInfoUser& user) {
  client::LPLMemberProfile profile;
  profile.set_user_name(user.get_participant().profile.user_name);
  profile.set_options(user.get_participant().profile.options);
  return profile;
}

}  // namespace

std::string createTail(const client::LPLChainLink& link) {
  return hexEncode(woofSha256(link.state()));
}

// The key holds only the first 20 digits of the tail, which makes 24 characters with the prefix.
// Two tails could therefore share a key, and only the comparison of the whole tail in verifyLink
// ties a link to its name. A tail of 19 characters is refused, since substr would quietly return a
// shorter key.
std::string linkKey(const std::string& tail) {
  constexpr size_t kDigits = 20;
  if (tail.size() < kDigits) {
    throw HeartbeatException(StrCat("invalid link hash of size: ", tail.size()),
                             Reason::kInvalidLinkHashSize);
  }
  return kLinkKeyPrefix + tail.substr(0, kDigits);
}

// The link must pass all three checks. They change nothing, so their order decides only which
// failure is reported. A state that does not commit to its annex skips the comparison of
// predecessors.
void verifyLink(const client::LPLChainLink& link, const std::string& tail) {
  if (createTail(link) != tail) {
    throw HeartbeatException("link hash does not match computed hash", Reason::kLinkHashMismatch);
  }
  // No hash covers `prev` itself, and none tells an empty copy in the annex from a missing one.
  // Excusing a missing copy would let anybody hang links of their own before a chain's first.
  const client::LPLState& state = link.state();
  if (CommitsToAnnex(state) && state.annex_1().prev_link_hash() != link.prev().hash()) {
    throw HeartbeatException("link hash from state does not match link hash from link",
                             Reason::kLinkHashMismatch);
  }
  if (!AnnexMatchesHash(state)) {
    throw HeartbeatException("hash mismatch on V1 annex for left totals",
                             Reason::kListAnnexMismatch);
  }
}

client::LPLMember toLPLMember(const ParticipantInfoUser& user, const PKPHash& hash) {
  client::LPLMember member;
  member.set_pkp_hash(hash.get_annexless().toProtoBytes());
  *member.mutable_profile() = toLPLMemberProfile(user);
  // Without a full hash the entry gets no annex at all, and memberPKPHash takes that absence to
  // mean that only the annexless hash is known.
  if (const std::optional<FullPKPHash>& full = hash.get_full()) {
    member.mutable_annex_1()->set_pkp_full_hash(full->toProtoBytes());
    SetAnnexHash(member);
  }
  return member;
}

PKPHash memberPKPHash(const client::LPLMember& member) {
  if (!AnnexMatchesHash(member)) {
    throw HeartbeatException("member annex mismatch", Reason::kListAnnexMismatch);
  }
  const AnnexlessPKPHash annexless{protoBytesToHash(member.pkp_hash())};
  if (!member.has_annex_1()) return PKPHash(annexless);
  return PKPHash(annexless, FullPKPHash{protoBytesToHash(member.annex_1().pkp_full_hash())});
}

ParticipantProfile fromLPLMemberProfile(const client::LPLMemberProfile& profile) {
  return {.user_name = profile.user_name(), .options = profile.options()};
}

client::LPLPastMember toLPLPastMember(
    const ParticipantInfoUser& user, const std::optional<wexabox::signing::PublicKey>& device_key) {
  client::LPLPastMember member;
  member.set_uid(user.get_uid());
  member.set_hwid(user.get_device_id());
  member.set_meeting_user_id(ToString(user.get_meeting_uid()));
  member.set_uqid(user.get_participant().unique_uid);
  if (device_key) member.set_device_public_key(device_key->to_string());
  *member.mutable_profile() = toLPLMemberProfile(user);
  // Written even when the value is false, so that the hash covers the flag either way.
  // SetAnnexHash has to follow the last change to the annex, or fromLPLPastMember refuses the
  // entry.
  member.mutable_annex_1()->set_can_be_hidden(user.CanBeHidden());
  SetAnnexHash(member);
  return member;
}

ParticipantInfoUser fromLPLPastMember(const client::LPLPastMember& member) {
  if (!AnnexMatchesHash(member)) {
    throw HeartbeatException("past member annex mismatch", Reason::kListAnnexMismatch);
  }
  ParticipantInfoUser::Fields fields;
  fields.uid = member.uid();
  fields.participant = {.muid = {ToBytes(member.meeting_user_id())},
                        .unique_uid = member.uqid(),
                        .hwid = member.hwid(),
                        .profile = fromLPLMemberProfile(member.profile())};
  // toLPLPastMember leaves this field empty when it was given no key. The hex form then stays
  // unset, and no attempt is made to parse a key.
  if (!member.device_public_key().empty()) {
    const auto key = wexabox::signing::PublicKey::from_string(member.device_public_key());
    fields.device_public_key_hex = SigningKeyVerifyingOnly(key).PublicKeyHex();
  }
  fields.can_be_hidden = member.annex_1().can_be_hidden();
  return ParticipantInfoUser(std::move(fields));
}

}  // namespace orvane::lpl
