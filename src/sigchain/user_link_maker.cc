/*
 * Builds and signs the links that extend a user's chain, from the root to a key rotation. A maker
 * checks what it needs of the state, fills an inner link, and has `sign` wrap its hash in an outer
 * link, which is what the signatures cover, so the inner link must be complete by then. Names,
 * emails, memberships and divulged generations enter the link as commitments, and their preimages
 * travel beside it in the returned parts. Before returning, a maker runs the finished link through
 * the chain's own append code on a clone, or through `init` for a root.
 */
#include "sigchain/user_link_maker.h"

#include <algorithm>
#include <set>

#include <gsl/narrow>

#include "keys/pqc_key_hash.h"
#include "sigchain/commitment.h"
#include "sigchain/outer_link.h"
#include "sigchain/puk_adverts.h"
#include "sigchain/refusal.h"
#include "sigchain/spare_slots.h"

namespace orvane::user_sigchain_maker {

using namespace sigchain_utils;
using user_sigchain::ShouldAllowRevoked;
using user_sigchain::State;

namespace {

// Throws under the name in `maker`. Helpers take that name from their caller, since `__func__`
// inside them would report the helper and not the link being made.
[[noreturn]] void decline(std::string_view maker, std::string_view reason) {
  OV_THROW_AS(maker, kGeneric, kDeviceName, reason);
}

void require_own_chain(std::string_view maker, const LinkAuthor& self, const State& state) {
  if (state.GetChainIden() != self.user_id.str())
    decline(maker, "cannot make sigchain link for other user");
}

// A new generation goes to every device, so its maker must have reviewed them all.
void require_stable(std::string_view maker, const LinkAuthor& self, const State& state) {
  // The look-up admits revoked devices, so it is `is_stable` that judges a revoked author, not a
  // failed search.
  if (!state.is_stable(state.find_device_by_id(self.device_id, ShouldAllowRevoked::kYes))) {
    OV_THROW_AS(maker, kReviewRequired, kNone, "cannot rotate PUK when sigchain is unstable");
  }
}

// The next version of a name can be told only from all the names before it.
void require_usable_name(std::string_view maker, std::string_view action, const State& state,
                         const std::string& name) {
  if (!user_sigchain::is_valid_device_name(name)) decline(maker, "invalid device name");
  // Must pass before `set_name` runs, which numbers the name from the versions the state knows.
  if (state.MissingAnyDeviceNames()) {
    decline(maker, StrCat("cannot ", action, " device without knowing all previous device names"));
  }
}

// The key id put in the base is the author's, which need not be the key that signs first: a
// rotation names the old key here, and an add-and-approve the approver's, though the new key's
// signature leads in both.
template <typename Inner>
LinkParts<Inner> begin_link(const DeviceKey& author) {
  LinkParts<Inner> parts;
  parts.inner_link.mutable_base()->mutable_kid()->set_kid(author.PublicSigningKey().to_string());
  return parts;
}

// The link gets only a commitment to the name and version. The preimage stays in `parts` and has
// to be handed on with the link for anyone to open it.
template <typename Inner>
void set_name(LinkParts<Inner>& parts, const State& state, const std::string& name) {
  v1::DeviceNamePreimage& preimage = parts.device_name_preimage.emplace();
  preimage.mutable_value()->set_name(name);
  // An unused name gets version 1, and one last seen at version 2 gets 3. The sum is taken in 64
  // bits so that 4294967295 + 1 makes `gsl::narrow` throw instead of wrapping round to 0.
  preimage.mutable_value()->mutable_version()->set_version(
      gsl::narrow<uint32_t>(uint64_t{state.GetDeviceNameVersionOrZero(name)} + 1));
  *parts.inner_link.mutable_device_name() = hide(preimage);
}

void set_key_bag(LinkEnvelope& parts, v1::KeyBag* bag, const DeviceKey& key) {
  bag->mutable_signing()->set_kid(key.PublicSigningKey().to_string());
  bag->mutable_encryption()->set_kid(key.PublicEncryptionKey().to_string());
  // The link carries just the hash of the post-quantum key, in a spare field, and the key itself
  // goes beside it in `parts`. A device without such a key leaves both unset.
  if (const std::optional<wexabox::pqc::PublicKey> pq_key = key.MaybeGetPQPublicKey()) {
    spare::kDevicePQKeyHash.set(bag->mutable_spare_fields(),
                                ToString(pqc_public_key_hash(*pq_key)));
    parts.device_pq_key.emplace().set_key(pq_key->to_string());
  }
}

// `id`, `key` and `info` describe the device that joins, which in an add-and-approve is not the
// link's author.
template <typename Inner>
void set_new_device(LinkParts<Inner>& parts, const State& state, const OVDeviceID& id,
                    const DeviceKey& key, const DeviceInfo& info) {
  set_name(parts, state, info.name);
  set_key_bag(parts, parts.inner_link.mutable_key_bag(), key);
  parts.inner_link.mutable_device_id()->set_device_id(id.str());
  parts.inner_link.mutable_device_type()->set_value(static_cast<int64_t>(info.type));
}

template <typename Inner>
void set_puk(LinkParts<Inner>& parts, const NewPUK& puk) {
  // With no new key, neither the link's field nor the post-quantum part is set. Otherwise the
  // adverts go into the link, and the part that `set_puk_adverts` returns is kept outside it.
  if (puk) parts.puk_pq_part = set_puk_adverts(parts.inner_link.mutable_puk(), *puk);
}

template <typename Inner>
void set_to_revoke(LinkParts<Inner>& parts, const DevicesToRevoke& devices) {
  parts.inner_link.mutable_to_revoke()->Add(devices.begin(), devices.end());
}

// Names the administrator from the state and the key from the caller. It belongs in the inner link
// before `sign`, so that the signed hash covers who co-signs.
v1::EscrowAdminSigInfo cosigner(std::string_view maker, const State& state,
                                const DeviceKey& admin_key) {
  const std::optional<UserID> admin = state.GetActiveEscrowAdminUserID();
  if (!admin)
    decline(maker, "cannot make sigchain link with escrow_admin key, no active escrow admin set");
  v1::EscrowAdminSigInfo info;
  *info.mutable_escrow_admin() = GroupMemberToProto(GroupMember(*admin));
  info.mutable_kid()->set_kid(admin_key.PublicSigningKey().to_string());
  return info;
}

// Lists the generations whose seeds a rotation passes on. One that this device does not hold, or
// cannot read as an active device, makes the whole link fail rather than being left out.
v1::DivulgedSeedPreimage divulged_generations(const LinkAuthor& self, const State& state,
                                              const std::vector<uint32_t>& wanted) {
  const std::vector<PUK> readable =
      state.GetHeldAccessiblePUKs(self.device_id, ShouldAllowRevoked::kNo);
  v1::DivulgedSeedPreimage preimage;
  // The set sorts and removes duplicates: a request for 5, 3, 5 yields 3, 5.
  for (const uint32_t generation : std::set(wanted.begin(), wanted.end())) {
    if (std::ranges::find(readable, generation, &PUK::Generation) == readable.end()) {
      decline("puk_rotate", "Cannot divulge an inaccesible puk");
    }
    preimage.mutable_value()->add_generations()->set_value(generation);
  }
  return preimage;
}

// Borrowed keys, which must outlive the call to `sign`. At least one of the first two must be set:
// without an introducing key, `previously_valid` is dereferenced unchecked. The administrator's
// signature is an optional addition.
struct Signers {
  const DeviceKey* introducing = nullptr;
  const DeviceKey* previously_valid = nullptr;
  const DeviceKey* escrow_admin = nullptr;
};

// The pointer leads into the optional itself, so it is good only while that optional lives and
// keeps its value.
template <typename T>
const T* or_null(const std::optional<T>& value) {
  return value ? &*value : nullptr;
}

// Makes the finished inner link the next link of `state`. The order of the signatures is part of
// the link hash.
template <typename Inner>
void sign(LinkParts<Inner>& parts, const State& state, LinkType type, const Signers& signers) {
  const bool is_root = type == LinkType::USER_ROOT;
  // Any link but a root needs a tail hash to point back to, and an empty chain has none.
  if (!is_root && state.GetSeqno() == 0) {
    OV_THROW_AS("TailLinkHash", kGeneric, kUserKeys, "Cannot get TailLinkHash, empty chain");
  }
  const bool introduces = signers.introducing != nullptr;
  // A state at seqno 7 yields link 8, and the empty state behind a root yields link 1. The body
  // hash is taken here, so a later change to the inner link would leave it at odds with the signed
  // outer link.
  fill_outer_link_and_sig(is_root ? nullptr : &state.GetTailHash(), state.GetSeqno() + 1, type,
                          woofSha256(parts.inner_link),
                          introduces ? *signers.introducing : *signers.previously_valid,
                          introduces ? SigType::INTRODUCING : SigType::PREVIOUSLY_VALID,
                          parts.outer_link, parts.signatures);
  // A link with both device keys lists the introducing signature first, then the previously valid
  // one. A rotation with an administrator's key thus has the order introducing, previously valid,
  // escrow admin.
  if (introduces && signers.previously_valid) {
    add_signature(parts.outer_link, *signers.previously_valid, SigType::PREVIOUSLY_VALID,
                  parts.signatures);
  }
  if (signers.escrow_admin) {
    add_signature(parts.outer_link, *signers.escrow_admin, SigType::ESCROW_ADMIN, parts.signatures);
  }
}

// Approvals and revocations say the same things.
template <typename Inner>
LinkParts<Inner> review_link(std::string_view maker, LinkType type, const State& state,
                             const DeviceKey& signer, const DevicesToRevoke& to_revoke,
                             const NewPUK& puk, const EscrowAdminKey& admin_key) {
  auto parts = begin_link<Inner>(signer);
  set_to_revoke(parts, to_revoke);
  set_puk(parts, puk);
  // Filled under the same condition that adds the administrator's signature below, so the link
  // names a co-signer exactly when it has one.
  if (admin_key)
    *parts.inner_link.mutable_escrow_admin_sig_info() = cosigner(maker, state, *admin_key);
  sign(parts, state, type, {.previously_valid = &signer, .escrow_admin = or_null(admin_key)});
  return parts;
}

}  // namespace

// Appends one signature over the hash of the outer link, under a label chosen by the role and the
// link's type. The outer link must be final before the first call, since a change between calls
// would leave the signatures covering different bytes.
void add_signature(const v1::OuterLink& outer, const DeviceKey& signer, SigType role,
                   v1::LinkSignatures& signatures) {
  const std::string_view label = user_sigchain::get_context_string(role, claimed_type(outer));
  v1::LinkSignature& signature = *signatures.add_signatures();
  signature.mutable_sig()->set_sig(signer.Sign(label, woofSha256(outer)).to_string());
  signature.mutable_sig_type()->set_value(static_cast<int64_t>(role));
}

void fill_outer_link_and_sig(const v1::LinkHash* prev, uint64_t seqno, LinkType type,
                             const Hash32& body, const DeviceKey& signer, SigType role,
                             v1::OuterLink& outer, v1::LinkSignatures& signatures) {
  if (!prev && type != LinkType::USER_ROOT)
    refuse_user_link(__func__, "null prev for non root link");
  fill_outer_link(prev, seqno, type, body, outer, ChainType::USER);
  // Has to be set before the signature is made, which covers this field too.
  outer.set_ignore_if_unsupported(false);
  add_signature(outer, signer, role, signatures);
}

RootLinkParts root(const ContextPtr& ctx, const LinkAuthor& self, uint32_t cloud_id,
                   const UserKeyAdvertisements& puk, const DeviceInfo& info,
                   const std::vector<NormalEmailDetails>& emails,
                   const std::optional<v1::AccountMemberDetails>& account,
                   std::unique_ptr<State>* verified) {
  // Stands in for the chain that does not exist yet, so that the helpers for names and signing
  // work for a root as for any other link.
  const State empty(self.user_id, /*is_self=*/true);
  require_usable_name(__func__, "add", empty, info.name);
  const DeviceKey& key = ctx->GetDeviceKey();

  auto parts = begin_link<v1::InnerLinkUserRoot>(key);
  v1::InnerLinkUserRoot& inner = parts.inner_link;
  inner.mutable_uid()->set_uid(self.user_id.str());
  inner.mutable_cloud_id()->set_id(cloud_id);
  set_new_device(parts, empty, self.device_id, key, info);
  set_puk(parts, puk);
  for (const NormalEmailDetails& email : emails) {
    // Details and preimages are added in step, so the preimage at a position opens the commitment
    // at the same position.
    v1::EmailDetailsPreimage& preimage = *parts.email_preimages.Add();
    *preimage.mutable_value() = email.GetEmailDetails();
    *inner.add_email_details() = hide(preimage);
  }
  // There is a commitment even without an account, so that the link does not tell which it is.
  v1::AccountMemberDetailsPreimage& membership = parts.account_member_preimage.emplace();
  // Without an account, the preimage keeps its default value and is hidden in the same way.
  if (account) *membership.mutable_value() = *account;
  *inner.mutable_account_member_details() = hide(membership);
  sign(parts, empty, LinkType::USER_ROOT, {.introducing = &key});

  // There is no state to clone for a first link, so the new chain is started from the parts just
  // made.
  auto started = user_sigchain::init(self.user_id, /*is_self=*/true, parts.outer_link, inner,
                                     parts.signatures, or_null(parts.device_name_preimage),
                                     parts.email_preimages, &membership, {});
  // A caller that passes a place for it receives the started state and can go on from there. With
  // null it is discarded.
  if (verified) *verified = std::move(started);
  return parts;
}

// The new key is author, subject and sole signer: no key already on the chain takes part in this
// link.
DeviceAddLinkParts device_add(const OVDeviceID& new_id, const DeviceKey& new_key,
                              const State& state, const NewPUK& puk, const DeviceInfo& info,
                              const DevicesToRevoke& to_revoke) {
  require_usable_name(__func__, "add", state, info.name);

  auto parts = begin_link<v1::InnerLinkDeviceAdd>(new_key);
  set_new_device(parts, state, new_id, new_key, info);
  set_puk(parts, puk);
  set_to_revoke(parts, to_revoke);
  sign(parts, state, LinkType::USER_DEVICE_ADD, {.introducing = &new_key});

  // The clone is thrown away and `state` keeps its old tail. Two links made from one state at
  // seqno 7 would both be link 8, so the caller must append the first before it makes the next.
  state.Clone().append_device_add(parts.outer_link, parts.inner_link, parts.signatures,
                                  or_null(parts.device_name_preimage), {});
  return parts;
}

// For a device that adds itself: the id comes from `self` and the key from the context.
DeviceAddLinkParts device_add(const ContextPtr& ctx, const LinkAuthor& self, const State& state,
                              const NewPUK& puk, const DeviceInfo& info,
                              const DevicesToRevoke& to_revoke) {
  return device_add(self.device_id, ctx->GetDeviceKey(), state, puk, info, to_revoke);
}

DeviceApproveLinkParts device_approve(const LinkAuthor& self, const State& state,
                                      const DeviceKey& signer, const DevicesToRevoke& to_revoke,
                                      const NewPUK& puk, const EscrowAdminKey& admin_key) {
  // The active escrow administrator of this chain may approve on it though the chain is another
  // user's. With no administrator set, the empty optional differs from any user id, so the check
  // for an own chain still runs.
  if (state.GetActiveEscrowAdminUserID() != self.user_id) require_own_chain(__func__, self, state);

  auto parts = review_link<v1::InnerLinkDeviceApprove>(__func__, LinkType::USER_DEVICE_APPROVE,
                                                       state, signer, to_revoke, puk, admin_key);
  state.Clone().append_device_approve(parts.outer_link, parts.inner_link, parts.signatures, {});
  return parts;
}

DeviceRevokeLinkParts device_revoke(const LinkAuthor& self, const State& state,
                                    const DeviceKey& signer, const DevicesToRevoke& to_revoke,
                                    const NewPUK& puk, const EscrowAdminKey& admin_key) {
  require_own_chain(__func__, self, state);
  // Stability matters only when a new generation is made, so a plain revocation can come from a
  // chain that is still unstable.
  if (puk) require_stable(__func__, self, state);

  auto parts = review_link<v1::InnerLinkDeviceRevoke>(__func__, LinkType::USER_DEVICE_REVOKE, state,
                                                      signer, to_revoke, puk, admin_key);
  state.Clone().append_device_revoke(parts.outer_link, parts.inner_link, parts.signatures, {});
  return parts;
}

DeviceRotateLinkParts device_rotate(const ContextPtr& ctx, const LinkAuthor& self,
                                    const State& state, const DeviceKey& new_key, const NewPUK& puk,
                                    const std::optional<EscrowAdminInfo>& admin,
                                    const EscrowAdminKey& admin_key) {
  require_own_chain(__func__, self, state);
  if (puk) require_stable(__func__, self, state);
  // The context must still hold the key being replaced, so the caller switches to `new_key` after
  // this link is made, not before.
  const DeviceKey& old_key = ctx->GetDeviceKey();

  auto parts = begin_link<v1::InnerLinkDeviceRotate>(old_key);
  v1::InnerLinkDeviceRotate& inner = parts.inner_link;
  inner.mutable_to_rotate()->set_device_id(self.device_id.str());
  set_key_bag(parts, inner.mutable_new_key_bag(), new_key);
  set_puk(parts, puk);
  if (admin_key) *inner.mutable_escrow_admin_sig_info() = cosigner(__func__, state, *admin_key);
  // Independent of `admin_key`: that one adds a co-signature, while this records the
  // administrator's key generation and chain tail in spare fields.
  if (admin) {
    spare::kEscrowAdminPUKGeneration.set(inner.mutable_spare_fields(), admin->puk_generation);
    spare::kEscrowAdminTail.set(inner.mutable_spare_fields(), admin->tail_hash.hash());
  }
  // The old key ties the link to a device on the chain, and the new key's signature shows that its
  // private half is at hand.
  sign(parts, state, LinkType::USER_DEVICE_ROTATE,
       {.introducing = &new_key, .previously_valid = &old_key, .escrow_admin = or_null(admin_key)});

  state.Clone().append_device_rotate(parts.outer_link, inner, parts.signatures, {});
  return parts;
}

DeviceRenameLinkParts device_rename(const ContextPtr& ctx, const State& state,
                                    const std::string& new_name) {
  require_usable_name(__func__, "rename", state, new_name);
  const DeviceKey& key = ctx->GetDeviceKey();

  // The link holds no device id: the key id in its base is what tells whose name changes.
  auto parts = begin_link<v1::InnerLinkDeviceRename>(key);
  set_name(parts, state, new_name);
  sign(parts, state, LinkType::USER_DEVICE_RENAME, {.previously_valid = &key});

  state.Clone().append_device_rename(parts.outer_link, parts.inner_link, parts.signatures,
                                     or_null(parts.device_name_preimage));
  return parts;
}

DeviceAddAndApproveLinkParts device_add_and_approve(const ContextPtr& ctx, const OVDeviceID& new_id,
                                                    const DeviceKey& new_key, const State& state,
                                                    const NewPUK& puk, const DeviceInfo& info,
                                                    const DevicesToRevoke& to_revoke,
                                                    const std::optional<EscrowAdminInfo>& admin) {
  require_usable_name(__func__, "add", state, info.name);
  const DeviceKey& approver = ctx->GetDeviceKey();

  auto parts = begin_link<v1::InnerLinkDeviceAddAndApprove>(approver);
  v1::InnerLinkDeviceAddAndApprove& inner = parts.inner_link;
  set_new_device(parts, state, new_id, new_key, info);
  set_puk(parts, puk);
  set_to_revoke(parts, to_revoke);
  // The administrator and the generation have fields of their own in this link, but the tail goes
  // into a spare field. Without `admin` all three stay unset.
  if (admin) {
    *inner.mutable_escrow_admin() = GroupMemberToProto(GroupMember(admin->user_id));
    inner.mutable_escrow_admin_puk_generation()->set_value(admin->puk_generation);
    spare::kEscrowAdminTail.set(inner.mutable_spare_fields(), admin->tail_hash.hash());
  }
  sign(parts, state, LinkType::USER_DEVICE_ADD_AND_APPROVE,
       {.introducing = &new_key, .previously_valid = &approver});

  state.Clone().append_device_add_and_approve(parts.outer_link, inner, parts.signatures,
                                              or_null(parts.device_name_preimage), {});
  return parts;
}

SetLockdownLinkParts set_lockdown(const ContextPtr& ctx, const LinkAuthor& self, const State& state,
                                  bool enabled) {
  require_own_chain(__func__, self, state);
  const DeviceKey& key = ctx->GetDeviceKey();

  auto parts = begin_link<v1::InnerLinkSetLockdown>(key);
  // One link type serves both ways: false turns lockdown off.
  parts.inner_link.set_enabled(enabled);
  sign(parts, state, LinkType::USER_SET_LOCKDOWN, {.previously_valid = &key});

  state.Clone().append_set_lockdown(parts.outer_link, parts.inner_link, parts.signatures);
  return parts;
}

PUKRotateLinkParts puk_rotate(const ContextPtr& ctx, const LinkAuthor& self, const State& state,
                              const UserKeyAdvertisements& puk,
                              const std::vector<uint32_t>& divulge,
                              const EscrowAdminKey& admin_key) {
  require_own_chain(__func__, self, state);
  // Not conditional as in the other makers, because a new generation is the whole point of this
  // link.
  require_stable(__func__, self, state);
  const DeviceKey& key = ctx->GetDeviceKey();

  auto parts = begin_link<v1::InnerLinkPerUserKeyRotate>(key);
  v1::InnerLinkPerUserKeyRotate& inner = parts.inner_link;
  set_puk(parts, puk);
  // Approvals and revocations hold this information as one message. Here its id, type and key id
  // are spread over three spare fields.
  if (admin_key) {
    const v1::EscrowAdminSigInfo info = cosigner(__func__, state, *admin_key);
    spare::kEscrowAdminID.set(inner.mutable_spare_fields(), info.escrow_admin().id());
    spare::kEscrowAdminType.set(inner.mutable_spare_fields(), info.escrow_admin().type().value());
    spare::kEscrowAdminKID.set(inner.mutable_spare_fields(), info.kid().kid());
  }
  // An empty list leaves both preimage and commitment unset, so such a link shows that nothing was
  // passed on. Otherwise the serialized commitment goes into a spare field, and the generations
  // themselves are told only by the preimage.
  if (!divulge.empty()) {
    parts.divulged_seed_preimage = divulged_generations(self, state, divulge);
    spare::kDivulgedCommitment.set(inner.mutable_spare_fields(),
                                   protoSerializeToString(hide(*parts.divulged_seed_preimage)));
  }
  sign(parts, state, LinkType::USER_PER_USER_KEY_ROTATE,
       {.previously_valid = &key, .escrow_admin = or_null(admin_key)});

  // The preimage goes along because the link alone does not reveal which generations it divulges.
  state.Clone().append_puk_rotate(parts.outer_link, inner, parts.signatures,
                                  or_null(parts.divulged_seed_preimage));
  return parts;
}

}  // namespace orvane::user_sigchain_maker
