// The links that a user posts to their own chain.

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/exceptions.h"
#include "core/hex.h"
#include "core/proto_values.h"
#include "keys/escrow_box.h"
#include "net/device_key_request.h"
#include "net/orvaned_client.h"
#include "proto/client/inbox.pb.h"
#include "proto/orvaned/v1/link_post.pb.h"
#include "sigchain/access_token.h"
#include "sigchain/outer_link.h"
#include "storage/sigchain_inbox.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"
#include "user/user.h"

namespace orvane {
namespace {

namespace maker = user_sigchain_maker;

maker::DevicesToRevoke toMessages(const User::DeviceIDs& ids) {
  maker::DevicesToRevoke messages;
  for (const OVDeviceID& id : ids) messages.push_back(ToProto(id));
  return messages;
}

// A device whose keys the chain lacks or that are no keys is left out of a new generation; the
// others read it.
void reportLeftOut(const LabelingLogger& logger, const ContextPtr& ctx,
                   const PUKBoxer::LeftOuts& left_out) {
  for (const PUKBoxer::LeftOut& device : left_out) {
    OV_LOG_AS(logger, "boxPUK", ctx, kError, "device ", device.device.ToHexString(),
              " gets no box of the per-user key: ", device.why);
  }
}

PUKBoxer::DeviceSet idMsgsToIDSet(const User::DeviceIDs& ids) {
  PUKBoxer::DeviceSet set;
  for (const OVDeviceID& id : ids) {
    if (!set.insert(id).second) {
      OV_THROW(kGeneric, kUserKeys, "duplicate device id: ", hexEncode(id.str()));
    }
  }
  return set;
}

std::set<OVDeviceID> asSet(const User::DeviceIDs& ids) { return {ids.begin(), ids.end()}; }

maker::NewPUK advertise(const std::optional<PUK>& puk) {
  if (!puk) return std::nullopt;
  return UserKeyAdvertisements(*puk);
}

// The server is sent the keys, and works out their hashes itself.
v1::PerUserKeyPQPart withoutHashes(v1::PerUserKeyPQPart part) {
  part.clear_pq_encryption_hash();
  part.clear_pq_email_encryption_hash();
  part.clear_pq_application_encryption_hash();
  return part;
}

// A request with `inner_field` set to the link, and with whichever of the fields that the requests
// have in common this one has. Seed boxes are left to the caller.
template <typename Request, typename Inner>
Request requestFor(Inner* (Request::*inner_field)(), const maker::LinkParts<Inner>& link,
                   const UserID& uid, const IOrvanedClient& client) {
  Request request;
  *(request.*inner_field)() = link.inner_link;
  *request.mutable_outer_link() = link.outer_link;
  *request.mutable_link_signatures() = link.signatures;
  if constexpr (requires { request.uid(); }) *request.mutable_uid() = ToProto(uid);
  if constexpr (requires { request.preimages(); }) {
    v1::LinkPreimages preimages = link.Preimages();
    if (preimages.ByteSizeLong() != 0) *request.mutable_preimages() = std::move(preimages);
  }
  if constexpr (requires { request.puk_pq_part(); }) {
    if (link.puk_pq_part) *request.mutable_puk_pq_part() = withoutHashes(*link.puk_pq_part);
  }
  if constexpr (requires { request.device_pq_public_key(); }) {
    if (link.device_pq_key) *request.mutable_device_pq_public_key() = *link.device_pq_key;
  }
  if constexpr (requires { request.auth_token(); }) {
    *request.mutable_auth_token() =
        sigchain_utils::make_sigchain_token(v1::SigchainToken::WAK, client.GetAccessToken());
  }
  if constexpr (requires { request.access_token(); }) {
    request.mutable_access_token()->set_token(client.GetAccessToken());
  }
  return request;
}

void noteSent(User::SentLink* sent, const maker::LinkEnvelope& link) {
  if (!sent) return;
  sent->hash = sigchain_utils::get_link_hash(link.outer_link, &link.signatures);
  sent->seqno = link.outer_link.seqno().seqno();
  sent->header = std::make_shared<const v1::OuterLink>(link.outer_link);
}

// Whether the last lookup of the administrator for whom `escrow_device` was made found a later
// generation of their key than the one it was made under. A device that they revoked since may
// hold that one: the load replaces such an escrow device, but not on a device whose approval is
// newer than the escrow device's, nor while the replacement waits, so it may stay a while.
bool UnderOlderAdminKey(const User& user, const User::Device& escrow_device) {
  const client::UserEscrowAdminState& found = user.GetStateForCache().Record().ea();
  return GroupMemberFromProto(found.escrow_admin()) ==
             GroupMemberFromProto(escrow_device.escrow_admin()) &&
         escrow_device.escrow_admin_puk_generation().value() < found.escrow_admin_puk_generation();
}

// Leaves out of `boxes` any box for the active escrow device while the user's consent to its
// administrator is asked for anew: the administrator began lockdown again at a later generation of
// their key than the one the device was made under, and the devices they have revoked since may
// still hold that one. The consent replaces the device, and the replacement gets the history from
// this device; until then no new key goes to it. Any other link still goes out: the revocation of a
// lost device must not wait for the consent. The same holds while the escrow device waits to be
// replaced under a later key of the same administrator's.
void leaveOutEscrowDeviceAwaitingConsent(const User& user, const ContextPtr& ctx,
                                         v1::PerUserKeySeedBoxes* boxes) {
  if (!user.Self() || !user.GCtx()->HasSigchainInbox()) return;
  const std::optional<User::Device> escrow_device = user.GetActiveEscrowDevice();
  if (!escrow_device) return;
  bool stale = UnderOlderAdminKey(user, *escrow_device);
  user.GCtx()->GetSigchainInbox()->ReadInbox(ctx, [&](const client::SigchainInbox& inbox) {
    if (stale || !inbox.has_escrow_inbox()) return;
    const client::EscrowInboxState& notice = inbox.escrow_inbox();
    stale = GroupMemberFromProto(notice.designated_escrow_admin()) ==
                GroupMemberFromProto(escrow_device->escrow_admin()) &&
            escrow_device->escrow_admin_puk_generation().value() <
                notice.designated_escrow_admin_earliest_puk_generation().value();
  });
  if (!stale) return;
  const std::string& kid = escrow_device->keys().encryption().kid();
  auto* kept = boxes->mutable_boxes();
  const auto gone = std::remove_if(kept->begin(), kept->end(), [&](const v1::UserKeyBox& box) {
    return box.receiver_key().kid() == kid;
  });
  if (gone == kept->end()) return;
  OV_LOG_AS(user, "boxPUK", ctx, kInfo, "the escrow device ",
            FromProto(escrow_device->device_id()).ToHexString(),
            " gets no box of the new per-user key: it was made under an earlier key of its "
            "administrator's, and awaits its replacement or the user's consent again");
  kept->erase(gone, kept->end());
}

}  // namespace

template <typename Post>
void User::post_or_throw(const ContextPtr& ctx, std::string_view name, const Post& post) const {
  std::invoke_result_t<Post, const IOrvanedClient&> response;
  try {
    response = post(*GetOVClient());
  } catch (...) {
    OV_LOG_ERROR(ctx, "unable to complete ", name, ": ",
                 ExceptionToErrorDesc(__func__, std::current_exception()).printf(), " ",
                 ToDebugString(ctx));
    throw;
  }
  if (response.has_error()) {
    OV_THROW(kGeneric, kLinkRefusedByServer, name,
             " received error from server: ", response.error().code(), ": ",
             response.error().message());
  }
}

maker::LinkAuthor User::author() const { return {GCtx()->GetUID(), GCtx()->GetOVDeviceID()}; }

OVDeviceID User::escrowDeviceID(std::string_view caller) const {
  const std::optional<Device> device = GetActiveEscrowDevice();
  if (!device) OV_THROW_AS(caller, kGeneric, kUserKeys, "No active escrow device to approve from");
  return FromProto(device->device_id());
}

bool User::link_should_include_puk(const OVDeviceID& signer_id, LinkType type,
                                   const DeviceIDs& to_revoke) const {
  user_sigchain::DeviceIDs revoked;
  for (const OVDeviceID& id : to_revoke) *revoked.Add() = DeviceEntry(id).device_id();
  const Device* signer = FindDeviceEntryByID(signer_id, ShouldAllowRevoked::kNo);
  return state_->CanIntroduceNewPuk(signer, type, revoked, /*allow_self_revoke=*/false) &&
         (state_->ShouldTriggerPUKRotate(signer, type, revoked) || NeedsPUKRotation());
}

bool User::ShouldMakePQPUK(const std::set<OVDeviceID>& exempt) const {
  // A classical administrator holds the first post-quantum generation back, but undoes none. The
  // record is that of the last load that looked the administrator up; one that may change nothing
  // does not, and may show chains that no longer name anyone: the user in no account, or the
  // account naming nobody. Then nobody is left to hold the generation back. An account that names
  // someone else still holds it back until the look-up says whether they are classical.
  const client::UserEscrowAdminState& admin = record().ea();
  const bool in_no_account = KnownAccountID() && GetAccountID().empty();
  const bool names_nobody = AccountSeqno() != 0 && AccountChain().get_escrow_admin().id().empty();
  // Where no lookup is recorded, an account chain that names someone holds it back as well, until
  // a load looks them up; one not loaded leaves it to the links that such a load makes.
  const bool unknown = !record().has_ea() && AccountSeqno() != 0;
  const bool admin_allows = IsPQC() || (!unknown && !admin.has_escrow_admin()) ||
                            admin.escrow_admin_puk_is_pq() || in_no_account || names_nobody;
  return admin_allows && ActiveDevicesArePQ(exempt);
}

std::optional<PUK> User::newPUKFor(const ContextPtr& ctx, const OVDeviceID& signer, LinkType type,
                                   const DeviceIDs& to_revoke, bool pq) const {
  if (!link_should_include_puk(signer, type, to_revoke)) return std::nullopt;
  refuseNewKey(ctx, to_revoke);
  return PUK(state_->GetNextPUKGeneration(), pq);
}

void User::refuseNewKey(const ContextPtr& ctx, const DeviceIDs& to_revoke) const {
  if (!Self()) return;
  // It would go to them too, unless it carries the user's decision on them.
  if (HasFoundDevicesToReview(ctx) && !ctx->IsTrue(FoundDevicesDecidedFlag(GetSeqno()))) {
    OV_THROW(kSigchainChangedSinceReview, kChainState,
             "the devices that this device found on the chain when it joined it await the user's "
             "review: no new key is made until then");
  }
  for (const OVDeviceID& id : PendingRevocation(GCtx()).Unshown(ctx, *this)) {
    if (std::ranges::count(to_revoke, id) != 0) continue;
    OV_THROW(kSigchainChangedSinceReview, kChainState, "this device's revocation of device ",
             id.ToHexString(),
             " is not on the chain, which still shows it active: no new key is made until it is "
             "revoked, or kept in a review of the devices");
  }
}

void User::refuseBoxToFormerAdmin(const v1::PerUserKeySeedBoxes& boxes) const {
  // The escrow device that FormerEscrowDevice names is revoked by the next load; until the chain
  // shows that, a new key boxed to it would reach an administrator whom the account no longer
  // entrusts with the user's keys. A link that revokes it, or whose key it is not entitled to,
  // boxes nothing to it.
  if (!Self()) return;
  const std::optional<Device> escrow_device = GetActiveEscrowDevice();
  if (!escrow_device) return;
  const std::string& kid = escrow_device->keys().encryption().kid();
  if (std::ranges::none_of(boxes.boxes(), [&](const v1::UserKeyBox& box) {
        return box.receiver_key().kid() == kid;
      })) {
    return;
  }
  const OVDeviceID id = FromProto(escrow_device->device_id());
  if (FormerEscrowDevice()) {
    OV_THROW(kSigchainChangedSinceReview, kChainState, "the escrow device ", id.ToHexString(),
             " is no longer the account's (its administrator is no longer named, or no longer in "
             "lockdown): no new key is made for it until it is revoked");
  }
  // A user whose record holds no lookup of the administrator cannot tell whether they still serve:
  // a read that may change nothing does not look them up, and a record that this build could not
  // read went with what the last lookup found. The key waits for a load that looks them up, which
  // is what a retry loads. The escrow device's own links are its administrator's already.
  if (!record().has_ea() && GCtx()->GetOVDeviceID() != id) {
    OV_THROW(kTransient, kChainState, "whether the administrator of the escrow device ",
             id.ToHexString(),
             " still serves is not known until a load looks them up: no new key is made for it "
             "until then");
  }
}

std::optional<OVDeviceID> User::FormerEscrowDevice() const {
  const std::optional<Device> escrow_device = GetActiveEscrowDevice();
  if (!escrow_device) return std::nullopt;
  const GroupMember made_for = GroupMemberFromProto(escrow_device->escrow_admin());
  const auto serves = [&](const GroupMember& admin) {
    return !admin.id.empty() && admin == made_for;
  };
  // A user whose chain shows them in no account has no administrator, whatever the record of the
  // last load that looked one up says: a load that may change nothing leaves that record as it was
  // before they left. Otherwise only an account chain that was loaded says whom the account names.
  const bool in_no_account = KnownAccountID() && GetAccountID().empty();
  const bool named =
      !in_no_account &&
      (AccountSeqno() == 0 || serves(GroupMemberFromProto(AccountChain().get_escrow_admin())));
  // The administrator as the last load that looked them up found them: none where they have left
  // lockdown, or the account, or have no key to hold the escrow device's; the load revokes the
  // escrow device then, as it does for one the account no longer names.
  const bool found =
      !record().has_ea() || serves(GroupMemberFromProto(record().ea().escrow_admin()));
  if (named && found) return std::nullopt;
  return FromProto(escrow_device->device_id());
}

void User::WithFormerEscrowDevice(
    const ContextPtr& ctx, const DeviceIDs& to_revoke,
    const std::function<void(const ContextPtr&, const DeviceIDs&)>& post) const {
  const std::optional<OVDeviceID> former = FormerEscrowDevice();
  if (!former || std::ranges::count(to_revoke, *former) != 0) return post(ctx, to_revoke);
  // Recorded first on the user's word, the devices they named keep that mark when the post records
  // them again in a context of this device's own accord; the escrow device alone takes it.
  recordRevocation(ctx, to_revoke);
  DeviceIDs with_former = to_revoke;
  with_former.push_back(*former);
  PendingRevocation(GCtx()).ForgetIfFailed(
      ctx, {*former}, [&](const ContextPtr& own_accord) { post(own_accord, with_former); });
}

std::optional<uint32_t> User::classicalHeirsPQGeneration(Heir heir, bool heir_is_pq) const {
  if (heir_is_pq) return std::nullopt;
  const OVDeviceID giver = GCtx()->GetOVDeviceID();
  // A rotation that brings no generation boxes nothing for the new key (lockdown mode may keep
  // the device out); the other links hand on the history always.
  if (heir == Heir::kNewKeyOfThisDevice &&
      !link_should_include_puk(giver, LinkType::USER_DEVICE_ROTATE, {})) {
    return std::nullopt;
  }
  // What the boxes of the link would give the heir.
  const std::vector<PUK> history = state_->GetPUKsToHandOn(giver);
  const auto pq = std::ranges::find_if(history, &PUK::IsPQ);
  if (pq == history.end()) return std::nullopt;
  return pq->Generation();
}

void User::RefuseClassicalHeir(std::string_view action, Heir heir, bool heir_is_pq) const {
  const std::optional<uint32_t> pq = classicalHeirsPQGeneration(heir, heir_is_pq);
  if (!pq) return;
  std::string_view needs;
  switch (heir) {
    case Heir::kNewKeyOfThisDevice:
      needs =
          "its new key must have a post-quantum part too, which a key gets only where post-quantum "
          "keys are enabled at sign-in: rotate it with them enabled";
      break;
    case Heir::kEscrowDevice:
      needs =
          "the escrow device's key must have a post-quantum part too, which it gets only where "
          "post-quantum keys are enabled at sign-in and the escrow administrator's per-user key is "
          "post-quantum";
      break;
    case Heir::kBackupKey:
      needs =
          "a backup key must have a post-quantum part too, which it gets only where post-quantum "
          "keys are enabled at sign-in";
      break;
    case Heir::kAddedDevice:
      needs = "the device that it adds must have a post-quantum key too";
      break;
  }
  OV_THROW_AS(action, kPostQuantumMismatch, kUserKeys,
              "this device's history holds post-quantum per-user keys (from generation ", *pq,
              "), so ", needs);
}

bool User::EscrowDeviceKeyIsPQ(const PUKPublicHalf& admin_puk) const {
  return admin_puk.IsPQ() && GCtx()->GetInitAuthOptions().enable_pqc;
}

void User::recordRevocation(const ContextPtr& ctx, const DeviceIDs& to_revoke) const {
  if (Self()) PendingRevocation(GCtx()).Record(ctx, to_revoke);
}

void User::PostRoot(const ContextPtr& ctx, const DeviceInfo& info,
                    const std::vector<NormalEmailDetails>& emails,
                    const std::optional<v1::AccountMemberDetails>& account, bool pq,
                    const RootCheck& confirm) const {
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const PUK puk(1, pq);
    std::unique_ptr<user_sigchain::State> started;
    const auto link = maker::root(ctx, author(), client.GetCloudID(), UserKeyAdvertisements(puk),
                                  info, emails, account, &started);
    confirm(*started);
    auto request =
        requestFor(&v1::PostUserRootRequest::mutable_user_root_link, link, GetUserID(), client);
    *request.mutable_puk_seed_boxes() = PUKBoxer::root(ctx, puk);
    return client.PostUserRoot(ctx, request);
  });
}

void User::PostDeviceAdd(const ContextPtr& ctx, const DeviceInfo& info, const DeviceIDs& to_revoke,
                         SentLink* sent, const BeforeSend& before_send) const {
  const OVDeviceID id = GCtx()->GetOVDeviceID();
  const DeviceKey& key = ctx->GetDeviceKey();
  post_or_throw(ctx, "postDeviceAddInner", [&](const IOrvanedClient& client) {
    if (info.type == DeviceType::BACKUP_KEY && GetDeviceNameVersionOrZero(info.name) != 0) {
      OV_THROW(kDeviceNameExists, kInvalidArgument, "device name already exists");
    }
    const auto revoked = idMsgsToIDSet(to_revoke);
    const auto puk = newPUKFor(ctx, id, LinkType::USER_DEVICE_ADD, to_revoke,
                               key.HasPQ() && ShouldMakePQPUK(asSet(to_revoke)));
    const auto link =
        maker::device_add(id, key, *state_, advertise(puk), info, toMessages(to_revoke));
    auto request =
        requestFor(&v1::PostDeviceAddRequest::mutable_device_add_link, link, GetUserID(), client);
    if (puk) {
      PUKBoxer::LeftOuts left_out;
      *request.mutable_puk_seed_boxes() =
          GetPUKBoxer().device_add(*state_, key, *puk, revoked, &left_out);
      reportLeftOut(*this, ctx, left_out);
      leaveOutEscrowDeviceAwaitingConsent(*this, ctx, request.mutable_puk_seed_boxes());
      refuseBoxToFormerAdmin(request.puk_seed_boxes());
    }
    recordRevocation(ctx, to_revoke);
    SentLink made;
    noteSent(&made, link);
    if (before_send) before_send(made);
    if (sent) *sent = made;
    return client.PostDeviceAdd(ctx, request);
  });
}

void User::PostDeviceApprove(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                             SentLink* sent) const {
  PostDeviceApproveFromKey(ctx, GCtx()->GetOVDeviceID(), ctx->GetDeviceKey(), to_revoke, sent);
}

void User::PostDeviceApproveFromKey(const ContextPtr& ctx, const OVDeviceID& approver,
                                    const DeviceKey& key, const DeviceIDs& to_revoke,
                                    SentLink* sent) const {
  postDeviceApproveInner(ctx, approver, key, to_revoke, std::nullopt, sent);
}

void User::PostDeviceApproveFromEscrowDevice(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                                             const DeviceKey& admin_key, SentLink* sent) const {
  const OVDeviceID approver = escrowDeviceID(__func__);
  postDeviceApproveInner(ctx, approver, ctx->GetDeviceKey(), to_revoke, admin_key, sent);
}

void User::postDeviceApproveInner(const ContextPtr& ctx, const OVDeviceID& approver,
                                  const DeviceKey& key, const DeviceIDs& to_revoke,
                                  const AdminKey& admin_key, SentLink* sent) const {
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const auto revoked = idMsgsToIDSet(to_revoke);
    const auto puk = newPUKFor(ctx, approver, LinkType::USER_DEVICE_APPROVE, to_revoke,
                               ShouldMakePQPUK(asSet(to_revoke)));
    PUKBoxer::LeftOuts left_out;
    auto boxes = PUKBoxer::device_approve(*state_, approver, key, puk, revoked, &left_out);
    reportLeftOut(*this, ctx, left_out);
    leaveOutEscrowDeviceAwaitingConsent(*this, ctx, &boxes);
    refuseBoxToFormerAdmin(boxes);
    if (IsStable(approver)) {
      OV_THROW(kNothingToApprove, kUserKeys, "This device has nothing new to approve.");
    }
    const auto link = maker::device_approve(author(), *state_, key, toMessages(to_revoke),
                                            advertise(puk), admin_key);
    auto request = requestFor(&v1::PostDeviceApproveRequest::mutable_device_approve_link, link,
                              GetUserID(), client);
    *request.mutable_puk_seed_boxes() = std::move(boxes);
    recordRevocation(ctx, to_revoke);
    noteSent(sent, link);
    return client.PostDeviceApprove(ctx, request);
  });
}

void User::PostDeviceRevoke(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                            SentLink* sent) const {
  PostDeviceRevokeFromDevice(ctx, GCtx()->GetOVDeviceID(), ctx->GetDeviceKey(), to_revoke, sent);
}

void User::PostDeviceRevokeFromDevice(const ContextPtr& ctx, const OVDeviceID& revoker,
                                      const DeviceKey& key, const DeviceIDs& to_revoke,
                                      SentLink* sent) const {
  postDeviceRevokeInner(ctx, revoker, key, to_revoke, std::nullopt, sent);
}

void User::PostDeviceRevokeFromEscrowDevice(const ContextPtr& ctx, const DeviceIDs& to_revoke,
                                            const DeviceKey& admin_key, SentLink* sent) const {
  const OVDeviceID revoker = escrowDeviceID(__func__);
  postDeviceRevokeInner(ctx, revoker, ctx->GetDeviceKey(), to_revoke, admin_key, sent);
}

void User::postDeviceRevokeInner(const ContextPtr& ctx, const OVDeviceID& revoker,
                                 const DeviceKey& key, const DeviceIDs& to_revoke,
                                 const AdminKey& admin_key, SentLink* sent) const {
  if (to_revoke.empty()) OV_THROW(kGeneric, kUserKeys, "No device IDs in revoke");
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const auto revoked = idMsgsToIDSet(to_revoke);
    const auto puk = newPUKFor(ctx, revoker, LinkType::USER_DEVICE_REVOKE, to_revoke,
                               ShouldMakePQPUK(asSet(to_revoke)));
    PUKBoxer::LeftOuts left_out;
    auto boxes = PUKBoxer::device_revoke(*state_, revoker, key, puk, revoked, &left_out);
    reportLeftOut(*this, ctx, left_out);
    leaveOutEscrowDeviceAwaitingConsent(*this, ctx, &boxes);
    refuseBoxToFormerAdmin(boxes);
    const auto link = maker::device_revoke(author(), *state_, key, toMessages(to_revoke),
                                           advertise(puk), admin_key);
    auto request = requestFor(&v1::PostDeviceRevokeRequest::mutable_device_revoke_link, link,
                              GetUserID(), client);
    if (!boxes.boxes().empty()) *request.mutable_puk_seed_boxes() = std::move(boxes);
    recordRevocation(ctx, to_revoke);
    noteSent(sent, link);
    return client.PostDeviceRevoke(ctx, request);
  });
}

void User::PostDeviceRotate(const ContextPtr& ctx, const DeviceKey& new_key,
                            const std::optional<SecretKeySeedBase>& kwk,
                            const std::optional<RotateEscrowDeviceData>& escrow) const {
  RefuseClassicalHeir(__func__, escrow ? Heir::kEscrowDevice : Heir::kNewKeyOfThisDevice,
                      new_key.HasPQ());
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const OVDeviceID id = GCtx()->GetOVDeviceID();
    const auto puk = newPUKFor(ctx, id, LinkType::USER_DEVICE_ROTATE, {},
                               new_key.HasPQ() && ShouldMakePQPUK({id}));
    if (escrow && !puk) {
      OV_THROW(kGeneric, kNone, "BUG: performing a Device Rotation but skipped boxes");
    }
    const auto link = maker::device_rotate(ctx, author(), *state_, new_key, advertise(puk),
                                           escrow ? std::optional(escrow->admin) : std::nullopt,
                                           escrow ? AdminKey(escrow->admin_key) : std::nullopt);
    auto request = requestFor(&v1::PostDeviceRotateRequest::mutable_device_rotate_link, link,
                              GetUserID(), client);
    if (puk) {
      PUKBoxer::LeftOuts left_out;
      *request.mutable_puk_seed_boxes() =
          GetPUKBoxer().device_rotate(*state_, *puk, new_key, &left_out);
      reportLeftOut(*this, ctx, left_out);
    }
    if (escrow) *request.mutable_puk_seed_boxes()->add_boxes() = escrow->box;
    leaveOutEscrowDeviceAwaitingConsent(*this, ctx, request.mutable_puk_seed_boxes());
    refuseBoxToFormerAdmin(request.puk_seed_boxes());
    if (kwk) {
      *request.mutable_p1_device_key_req() =
          MakeDeviceKeyRequest(GCtx(), id.ToHexString(), new_key, *kwk, /*is_ephemeral=*/false,
                               /*is_anonymous=*/false);
    }
    return client.PostDeviceRotate(ctx, request);
  });
}

void User::PostDeviceRename(const ContextPtr& ctx, const std::string& new_name,
                            SentLink* sent) const {
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const auto link = maker::device_rename(ctx, *state_, new_name);
    noteSent(sent, link);
    return client.PostDeviceRename(
        ctx, requestFor(&v1::PostDeviceRenameRequest::mutable_device_rename_link, link, GetUserID(),
                        client));
  });
}

void User::PostPUKRotate(const ContextPtr& ctx, const std::vector<uint32_t>& divulge,
                         SentLink* sent) const {
  if (!Self()) {
    postPUKRotateInner(ctx, divulge, std::nullopt, sent);
    return;
  }
  OwedPUKRotation(GCtx()).Send(ctx, *this, std::nullopt, sent, [&](SentLink* link) {
    postPUKRotateInner(ctx, divulge, std::nullopt, link);
  });
}

void User::PostPUKRotateFromEscrowDevice(const ContextPtr& ctx, const DeviceKey& admin_key,
                                         SentLink* sent) const {
  OwedPUKRotation(GCtx()).Send(ctx, *this, std::nullopt, sent, [&](SentLink* link) {
    postPUKRotateInner(ctx, {}, admin_key, link);
  });
}

bool User::RotatePUKIfNeeded(const ContextPtr& ctx) const {
  if (!Self()) return false;
  const OwedPUKRotation owed(GCtx());
  if (!NeedsPUKRotation() && !owed.IsOwed(ctx, *this)) return false;
  // A server that takes each rotation and shows none would get one at every load.
  if (owed.IsWithheld(ctx, *this)) return false;
  // It would box the new generation to a device that the user has revoked.
  if (!PendingRevocation(GCtx()).Unshown(ctx, *this).empty()) return false;
  PostPUKRotate(ctx, {});
  return true;
}

void User::postPUKRotateInner(const ContextPtr& ctx, const std::vector<uint32_t>& divulge,
                              const AdminKey& admin_key, SentLink* sent) const {
  refuseNewKey(ctx, {});
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const PUK puk(state_->GetNextPUKGeneration(), ShouldMakePQPUK({}));
    const auto link =
        maker::puk_rotate(ctx, author(), *state_, UserKeyAdvertisements(puk), divulge, admin_key);
    auto request = requestFor(&v1::PostPerUserKeyRotateRequest::mutable_puk_rotate_link, link,
                              GetUserID(), client);
    PUKBoxer::LeftOuts left_out;
    *request.mutable_puk_seed_boxes() = GetPUKBoxer().puk_rotate(ctx, *state_, puk, &left_out);
    reportLeftOut(*this, ctx, left_out);
    leaveOutEscrowDeviceAwaitingConsent(*this, ctx, request.mutable_puk_seed_boxes());
    refuseBoxToFormerAdmin(request.puk_seed_boxes());
    noteSent(sent, link);
    return client.PostPerUserKeyRotate(ctx, request);
  });
}

bool User::HasHeldBackupKey(const ContextPtr& ctx) const {
  return std::ranges::any_of(GetActiveDevices(), [&](const Device& device) {
    if (parse_device_type(device.device_type().value()) != DeviceType::BACKUP_KEY) return false;
    const OVDeviceID id = FromProto(device.device_id());
    return ctx->IsTrue(AbandonedBackupKeys::InHandFlag(id)) ||
           !AbandonedBackupKeys(GCtx()).Contains(ctx, id);
  });
}

void User::PostSetLockdown(const ContextPtr& ctx, bool enable, SentLink* sent) const {
  if (enable && !HasHeldBackupKey(ctx)) {
    OV_THROW(kBackupKeyRequired, kChainState,
             "a backup key is required when enabling lockdown mode");
  }
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const auto link = maker::set_lockdown(ctx, author(), *state_, enable);
    auto request = requestFor(&v1::PostSetLockdownRequest::mutable_set_lockdown_link, link,
                              GetUserID(), client);
    noteSent(sent, link);
    return client.PostSetLockdown(ctx, request);
  });
}

void User::PostDeviceAddAndApprove(const ContextPtr& ctx, const OVDeviceID& new_id,
                                   const DeviceInfo& info, const DeviceKey& new_key,
                                   const DeviceIDs& to_revoke,
                                   const std::optional<maker::EscrowAdminInfo>& admin,
                                   const std::vector<v1::UserKeyBox>& extra_boxes,
                                   SentLink* sent) const {
  RefuseClassicalHeir(__func__,
                      info.type == DeviceType::BACKUP_KEY      ? Heir::kBackupKey
                      : info.type == DeviceType::ESCROW_DEVICE ? Heir::kEscrowDevice
                                                               : Heir::kAddedDevice,
                      new_key.HasPQ());
  post_or_throw(ctx, __func__, [&](const IOrvanedClient& client) {
    const auto revoked = idMsgsToIDSet(to_revoke);
    const auto puk = newPUKFor(ctx, GCtx()->GetOVDeviceID(), LinkType::USER_DEVICE_ADD_AND_APPROVE,
                               to_revoke, new_key.HasPQ() && ShouldMakePQPUK(asSet(to_revoke)));
    PUKBoxer::LeftOuts left_out;
    auto boxes =
        GetPUKBoxer().device_add_and_approve(ctx, *state_, new_key, puk, revoked, &left_out);
    reportLeftOut(*this, ctx, left_out);
    boxes.mutable_boxes()->Add(extra_boxes.begin(), extra_boxes.end());
    leaveOutEscrowDeviceAwaitingConsent(*this, ctx, &boxes);
    refuseBoxToFormerAdmin(boxes);
    const auto link = maker::device_add_and_approve(ctx, new_id, new_key, *state_, advertise(puk),
                                                    info, toMessages(to_revoke), admin);
    auto request =
        requestFor(&v1::PostDeviceAddAndApproveRequest::mutable_device_add_and_approve_link, link,
                   GetUserID(), client);
    *request.mutable_boxes() = std::move(boxes);
    recordRevocation(ctx, to_revoke);
    noteSent(sent, link);
    return client.PostDeviceAddAndApprove(ctx, request);
  });
}

void User::PostBackupKey(const ContextPtr& ctx, const OVDeviceID& id, const DeviceKey& key,
                         const std::string& name, const DeviceIDs& to_revoke,
                         SentLink* sent) const {
  PostDeviceAddAndApprove(ctx, id, {name, DeviceType::BACKUP_KEY}, key, to_revoke, std::nullopt, {},
                          sent);
}

DeviceKey User::newEscrowDeviceKey(const PUKPublicHalf& admin_puk) const {
  return DeviceKey::KeyGen(EscrowDeviceKeyIsPQ(admin_puk));
}

void User::PostEscrowDevice(const ContextPtr& ctx, const UserID& admin,
                            const PUKPublicHalf& admin_puk, const v1::LinkHash& admin_tail,
                            const DeviceIDs& to_revoke, SentLink* sent) const {
  RefuseClassicalHeir(__func__, Heir::kEscrowDevice, EscrowDeviceKeyIsPQ(admin_puk));
  const DeviceKey key = newEscrowDeviceKey(admin_puk);
  PostDeviceAddAndApprove(
      ctx, GenerateOVDeviceID(), {kEscrowDeviceName, DeviceType::ESCROW_DEVICE}, key, to_revoke,
      maker::EscrowAdminInfo{admin, admin_puk.Generation(), admin_tail},
      {BoxDeviceKeyForEscrow(ctx->GetDeviceKey(), admin_puk, key, GetSeqno())}, sent);
}

void User::PostEscrowDeviceRotate(const ContextPtr& ctx, const UserID& admin,
                                  const PUKPublicHalf& admin_puk, const v1::LinkHash& admin_tail,
                                  const DeviceKey& admin_key) const {
  RefuseClassicalHeir(__func__, Heir::kEscrowDevice, EscrowDeviceKeyIsPQ(admin_puk));
  const DeviceKey key = newEscrowDeviceKey(admin_puk);
  // The chain records a rotated key as signed by itself, so that is the sender the admin expects.
  PostDeviceRotate(ctx, key, std::nullopt,
                   RotateEscrowDeviceData{admin_key,
                                          {admin, admin_puk.Generation(), admin_tail},
                                          BoxDeviceKeyForEscrow(key, admin_puk, key, GetSeqno())});
}

}  // namespace orvane
