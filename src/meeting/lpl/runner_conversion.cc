// A State to and from the message that a link carries.

#include <algorithm>
#include <array>
#include <utility>

#include "core/hex.h"
#include "meeting/keying/annex.h"
#include "meeting/lpl/link.h"
#include "meeting/lpl/runner.h"

namespace orvane::lpl {
namespace {

constexpr size_t kMaxLinkEntries = 100;
// And of their bytes, far below what a follower takes (kMaxLinkSize inflated): an honest link's
// hundred entries take some hundred KiB at most, but a list adopted from a leader that wrote ids
// longer than ours could fill a link that followers refuse. A link holds at least one entry.
constexpr size_t kMaxLinkEntryBytes = 1 << 20;

}  // namespace

// The leader vouches for every member with its signature, so it alone has to check theirs.
PKPVerifyMode Runner::verifyMode() const {
  return is_leader_ ? PKPVerifyMode::kFull : PKPVerifyMode::kSkipSignatures;
}

std::string Runner::leaderPKPHash(const ContextPtr& ctx) const {
  return pkps_->PKPHashForParticipant(ctx, li_.leader).get_annexless().toProtoBytes();
}

// Takes the entries out of `source`. What the limit leaves there is for the next link.
client::LPLState Runner::toStateLocked(const ContextPtr& ctx, State& source, uint32_t v,
                                       const std::string& prev_tail, bool limit) const {
  client::LPLState out;
  out.set_v(v);
  out.set_leader_pkp_hash(leaderPKPHash(ctx));
  client::LPLStateAnnex1& annex = *out.mutable_annex_1();
  annex.set_total_left(source.total_left);
  annex.set_total_kicked(source.total_kicked);
  annex.set_is_locked(source.is_locked);
  annex.set_prev_link_hash(prev_tail);
  SetAnnexHash(out);

  // Keyed members may overshoot the count by one, as they do in every other client's links. Past
  // members never do, and no entry overshoots the bytes. False once the link is full.
  size_t written = 0;
  size_t written_bytes = 0;
  const auto move_entries = [&](auto& set, auto& field, bool may_overshoot, const auto& convert) {
    while (!set.empty()) {
      const bool full = limit && written >= kMaxLinkEntries;
      if (full && !may_overshoot) return false;
      auto entry = convert(set.front());
      const size_t bytes = entry.ByteSizeLong();
      if (limit && written > 0 && written_bytes + bytes > kMaxLinkEntryBytes) return false;
      field.Add(std::move(entry));
      set.EraseFirst();
      ++written;
      written_bytes += bytes;
      if (full) return false;
    }
    return true;
  };
  const auto member = [&](const ParticipantInfoUser& user) {
    return toLPLMember(user, pkps_->PKPHashForParticipant(ctx, user));
  };
  const auto past_member = [&](const ParticipantInfoUser& user) {
    return toLPLPastMember(user, devicePublicKeyForParticipant(ctx, user));
  };
  if (move_entries(source.keyed, *out.mutable_keyed(), /*may_overshoot=*/true, member) &&
      move_entries(source.left, *out.mutable_left(), /*may_overshoot=*/false, past_member)) {
    move_entries(source.kicked, *out.mutable_kicked(), /*may_overshoot=*/false, past_member);
  }
  return out;
}

std::optional<wexabox::signing::PublicKey> Runner::devicePublicKeyForParticipant(
    const ContextPtr& ctx, const ParticipantInfoUser& user) const {
  if (!user.get_device_public_key_hex().empty()) {
    return EdDSAPublicKeyFromHex(user.get_device_public_key_hex());
  }
  if (user.get_pkp_hash().empty()) return std::nullopt;
  const PKPHash hash = ParticipantKeyPacks::PKPHashForParticipantNoFetch(user);
  return pkps_->GetWithPKPHash(ctx, hash, verifyMode()).signing_key.PublicKey();
}

// Leaves `target` half changed when it throws. The leaves go to `leaves` too, for the history of
// device keys once the list that they belong to is taken.
void Runner::fromStateLocked(const ContextPtr& ctx, State& target, const client::LPLState& in,
                             UserIDsByParticipant& uids, std::vector<ParticipantInfoUser>& leaves) {
  for (const client::LPLMember& member : in.keyed()) {
    try {
      target.addKeyedParticipant(fromLPLMember(ctx, member), &uids);
    } catch (const std::exception& e) {
      OV_LOG_ERROR(ctx, "failed to add keyed member: pkp_hash: ", hexEncode(member.pkp_hash()),
                   " err: ", e.what());
      throw;
    }
  }
  for (const client::LPLPastMember& member : in.left()) {
    ParticipantInfoUser user = fromLPLPastMember(member);
    target.removeParticipant(user, &uids);
    leaves.push_back(std::move(user));
  }
  for (const client::LPLPastMember& member : in.kicked()) {
    target.kickParticipant(fromLPLPastMember(member), &uids);
  }
  if (CommitsToAnnex(in)) {
    target.total_left = in.annex_1().total_left();
    target.total_kicked = in.annex_1().total_kicked();
    target.is_locked = in.annex_1().is_locked();
  }
}

ParticipantInfoUser Runner::fromLPLMember(const ContextPtr& ctx, const client::LPLMember& member) {
  const PKPHash hash = memberPKPHash(member);
  const ParticipantKeyPacks::PKP pkp = pkps_->IncomingPKPHash(ctx, hash, verifyMode());
  key_pack_keys_.insert_or_assign(pkp.ToMapKey(), hash.toMeetingValueKey());
  return participantInfoUserFromPKP(pkp, fromLPLMemberProfile(member.profile()));
}

// Only the leader reads these, when it restarts the chain and deletes the key packs of those that
// its list names as past members (purgeLeftPKPsLocked), so nobody whom no list names needs one. A
// participant who leaves and joins again under new unique ids would otherwise add one each time.
void Runner::forgetUnlistedKeyPackKeysLocked() {
  size_t listed = 0;
  for (const State* list : {&state_, &next_}) listed += list->keyed.size() + list->left.size();
  if (key_pack_keys_.size() <= listed) return;
  std::erase_if(key_pack_keys_, [this](const auto& entry) {
    return std::ranges::none_of(std::array{&state_, &next_}, [&](const State* list) {
      return list->keyed.contains(entry.first) || list->left.contains(entry.first);
    });
  });
}

}  // namespace orvane::lpl
