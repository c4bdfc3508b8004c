/*
 * Acts for the devices of one user on a local copy of the user's chain, with real signatures and
 * key boxes. An operation settles whether its link brings a new per-user key, has the maker and
 * PUKBoxer work from the current state_, and hands the results to post(). post() appends the link
 * and then keeps its boxes and keys, so the next operation starts from the state after it.
 * LoadWith() replays the stored links and boxes into a fresh state, with just the device keys that
 * it is given.
 */
#include "testing/chains/user_chain.h"

#include "core/proto_values.h"
#include "crypto/random.h"
#include "keys/escrow_box.h"
#include "sigchain/commitment.h"
#include "sigchain/puk_adverts.h"

namespace orvane::test {
namespace {

namespace maker = user_sigchain_maker;

constexpr int64_t kFirstLinkTime = 1'700'000'000'000'000'000;
constexpr int64_t kTimeBetweenLinks = 1'000'000'000;

maker::NewPUK Adverts(const std::optional<PUK>& puk) {
  return puk ? maker::NewPUK(UserKeyAdvertisements(*puk)) : std::nullopt;
}

maker::DevicesToRevoke ToMessages(const UserChain::Devices& devices) {
  maker::DevicesToRevoke messages;
  for (const OVDeviceID& device : devices) messages.push_back(ToProto(device));
  return messages;
}

// The set loses the order and any repeats, both of which ToMessages() keeps.
PUKBoxer::DeviceSet ToSet(const UserChain::Devices& devices) {
  return {devices.begin(), devices.end()};
}

std::optional<maker::EscrowAdminInfo> AdminInfo(const UserChain* admin) {
  if (!admin) return std::nullopt;
  return maker::EscrowAdminInfo{admin->uid(), admin->state().GetNumPUKs(),
                                admin->state().GetTailHash()};
}

}  // namespace

ChainDevice::ChainDevice(std::string name, DeviceType type, bool pq)
    : info{std::move(name), type},
      id(wexabox::random::random_bytes(16)),
      key(DeviceKey::KeyGen(pq)) {}

// Each call makes a new context with the device's present key, so calls after a rotation use the
// new one.
ContextPtr ChainDevice::Ctx() const {
  const ContextPtr ctx = Context::NewWorkerThreadContext(SourceApplication::OV_SERVICE);
  ctx->SetDeviceKey(key);
  return ctx;
}

v1::KID ChainDevice::SigningKID() const {
  v1::KID kid;
  kid.set_kid(key.PublicSigningKey().to_string());
  return kid;
}

// Fills in by hand a link in which the added device is also the signer, with its INTRODUCING
// signature as the only one. The link is returned and not posted, so the caller has to append it.
v1::LinkGeneric SelfAddedDeviceLink(const IChainState& state, const ChainDevice& device) {
  v1::LinkPreimages hidden;
  v1::DeviceName& name = *hidden.mutable_device()->mutable_value();
  name.set_name(device.info.name);
  name.mutable_version()->set_version(1);
  v1::InnerLinkDeviceAdd inner;
  *inner.mutable_base()->mutable_kid() = device.SigningKID();
  *inner.mutable_device_name() = sigchain_utils::hide(*hidden.mutable_device());
  *inner.mutable_device_id() = ToProto(device.id);
  inner.mutable_device_type()->set_value(static_cast<int64_t>(device.info.type));
  *inner.mutable_key_bag()->mutable_signing() = device.SigningKID();
  inner.mutable_key_bag()->mutable_encryption()->set_kid(
      device.key.PublicEncryptionKey().to_string());
  // The advert is for generation 1 whatever `state` holds. The key itself is dropped here, and no
  // box is made for it.
  sigchain_utils::set_puk_adverts(inner.mutable_puk(),
                                  UserKeyAdvertisements(PUK(1, /*is_pq=*/false)));
  return SignedLink(state, LinkType::USER_DEVICE_ADD, inner, {{SigType::INTRODUCING, device.key}},
                    hidden);
}

// state_ is built from uid_, so the class has to declare uid_ before it.
UserChain::UserChain(const std::string& uid, uint32_t cloud_id)
    : uid_(uid), cloud_id_(cloud_id), state_(uid_, /*is_self=*/true) {}

std::optional<PUK> UserChain::nextKeyIfDue(const ChainDevice& device, LinkType type,
                                           const Devices& revoke) const {
  // Null for a device that is not on the chain yet, as in Add(), or that has been revoked.
  const auto* signer =
      state_.find_device_by_id_optional(device.id, user_sigchain::ShouldAllowRevoked::kNo);
  const maker::DevicesToRevoke messages = ToMessages(revoke);
  const user_sigchain::DeviceIDs revoked(messages.begin(), messages.end());
  // A rotation that is due but must be deferred counts as none, so the link carries no new key. In
  // LifeStory, link 2 brings generation 2 and link 3 brings none.
  if (!state_.ShouldTriggerPUKRotate(signer, type, revoked) ||
      state_.PUKRotateMustBeDeferred(signer, revoked, type)) {
    return std::nullopt;
  }
  return PUK(state_.GetNextPUKGeneration(), pq_);
}

template <typename Inner>
void UserChain::post(const maker::LinkParts<Inner>& parts, const std::optional<PUK>& puk,
                     const PUKBoxer::Boxes& boxes) {
  // The size is read before the append, so link 1 gets kFirstLinkTime and link 3 gets it plus 2
  // seconds. Append() goes first: if it throws, no box or key of the refused link is kept.
  Append(ToFetchedLink(parts, kFirstLinkTime + kTimeBetweenLinks * links_.size()));
  boxes_.insert(boxes_.end(), boxes.boxes().begin(), boxes.boxes().end());
  if (parts.puk_pq_part) pq_parts_.push_back(*parts.puk_pq_part);
  if (parts.device_pq_key) {
    device_pq_keys_.push_back(*parts.device_pq_key);
    state_.add_device_pq_pub_key(*parts.device_pq_key).GetResultOrRethrow();
  }
  if (puk) {
    v1::PerUserKeyDeviceBoxAssociatedData ad;
    ad.mutable_g()->set_value(puk->Generation());
    ad.set_is_pq(puk->IsPQ());
    state_.save_puk_seed({puk->Serialize(ad), parts.puk_pq_part}).GetResultOrRethrow();
  }
}

void UserChain::Append(const v1::LinkGeneric& link) {
  user_builder::Builder::append_link_internal(state_, link);
  *links_.Add() = link;
}

void UserChain::Root(const ChainDevice& device, const std::vector<NormalEmailDetails>& emails,
                     const std::optional<v1::AccountMemberDetails>& account) {
  // The first link has to bring generation 1, so nextKeyIfDue() is not asked.
  const PUK puk(1, pq_);
  post(maker::root(device.Ctx(), as(device), cloud_id_, UserKeyAdvertisements(puk), device.info,
                   emails, account),
       puk, PUKBoxer::root(device.Ctx(), puk));
}

void UserChain::Add(const ChainDevice& device, const Devices& revoke) {
  const auto puk = nextKeyIfDue(device, LinkType::USER_DEVICE_ADD, revoke);
  // The maker and the boxer run as arguments, before the body of post(), so both see state_
  // without the new link.
  post(maker::device_add(device.Ctx(), as(device), state_, Adverts(puk), device.info,
                         ToMessages(revoke)),
       puk,
       puk ? PUKBoxer(device.id).device_add(state_, device.key, *puk, ToSet(revoke))
           : PUKBoxer::Boxes());
}

void UserChain::Approve(const ChainDevice& signer, const Devices& revoke,
                        const AdminKey& admin_key) {
  const auto puk = nextKeyIfDue(signer, LinkType::USER_DEVICE_APPROVE, revoke);
  const auto parts = maker::device_approve(as(signer), state_, signer.key, ToMessages(revoke),
                                           Adverts(puk), admin_key);
  // The boxer is called even when `puk` is empty, unlike in Add(), where it needs a key to
  // dereference.
  post(parts, puk, PUKBoxer::device_approve(state_, signer.id, signer.key, puk, ToSet(revoke)));
}

void UserChain::Revoke(const ChainDevice& signer, const Devices& revoke,
                       const AdminKey& admin_key) {
  const auto puk = nextKeyIfDue(signer, LinkType::USER_DEVICE_REVOKE, revoke);
  const auto parts = maker::device_revoke(as(signer), state_, signer.key, ToMessages(revoke),
                                          Adverts(puk), admin_key);
  post(parts, puk, PUKBoxer::device_revoke(state_, signer.id, signer.key, puk, ToSet(revoke)));
}

void UserChain::RotatePUK(const ChainDevice& signer, const std::vector<uint32_t>& divulge,
                          const AdminKey& admin_key) {
  const PUK puk(state_.GetNextPUKGeneration(), pq_);
  const auto parts = maker::puk_rotate(signer.Ctx(), as(signer), state_, UserKeyAdvertisements(puk),
                                       divulge, admin_key);
  post(parts, puk, PUKBoxer(signer.id).puk_rotate(signer.Ctx(), state_, puk));
}

void UserChain::RotateDeviceWithPQ(ChainDevice& device, bool pq) {
  rotateDevice(device, DeviceKey::KeyGen(pq), nullptr, {});
}

void UserChain::RotateDevice(ChainDevice& device, const UserChain* admin,
                             const AdminKey& admin_key) {
  rotateDevice(device, DeviceKey::KeyGen(device.key.HasPQ()), admin, admin_key);
}

void UserChain::rotateDevice(ChainDevice& device, const DeviceKey& new_key, const UserChain* admin,
                             const AdminKey& admin_key) {
  const auto puk = nextKeyIfDue(device, LinkType::USER_DEVICE_ROTATE, {});
  const auto parts = maker::device_rotate(device.Ctx(), as(device), state_, new_key, Adverts(puk),
                                          AdminInfo(admin), admin_key);
  PUKBoxer::Boxes boxes;
  if (puk) boxes = PUKBoxer(device.id).device_rotate(state_, *puk, new_key);
  // The admin's chain must already have a per-user key, since its public half is dereferenced. The
  // seqno is that of the link before this one: 4 if the rotation becomes link 5.
  if (admin) {
    *boxes.add_boxes() = BoxDeviceKeyForEscrow(new_key, *admin->state().GetLatestPUKPublicHalf(),
                                               new_key, state_.GetSeqno());
  }
  post(parts, puk, boxes);
  // Replaced last: Ctx() above needs the old key, and if post() throws, the device keeps the key
  // that its chain knows.
  device.key = new_key;
}

// Only the chain learns the new name; `device.info.name` stays as it was.
void UserChain::Rename(const ChainDevice& device, const std::string& name) {
  post(maker::device_rename(device.Ctx(), state_, name));
}

void UserChain::AddAndApprove(const ChainDevice& approver, const ChainDevice& device,
                              const Devices& revoke, const UserChain* admin) {
  const auto puk = nextKeyIfDue(approver, LinkType::USER_DEVICE_ADD_AND_APPROVE, revoke);
  const auto parts =
      maker::device_add_and_approve(approver.Ctx(), device.id, device.key, state_, Adverts(puk),
                                    device.info, ToMessages(revoke), AdminInfo(admin));
  PUKBoxer::Boxes boxes =
      PUKBoxer(approver.id)
          .device_add_and_approve(approver.Ctx(), state_, device.key, puk, ToSet(revoke));
  if (admin) {
    *boxes.add_boxes() = BoxDeviceKeyForEscrow(
        approver.key, *admin->state().GetLatestPUKPublicHalf(), device.key, state_.GetSeqno());
  }
  post(parts, puk, boxes);
}

void UserChain::SetLockdown(const ChainDevice& signer, bool enabled) {
  post(maker::set_lockdown(signer.Ctx(), as(signer), state_, enabled));
}

user_sigchain::State UserChain::LoadWith(const std::vector<DeviceKey>& keys,
                                         std::optional<uint32_t> without) const {
  user_sigchain::State state(uid_, /*is_self=*/true);
  for (const v1::LinkGeneric& link : links_)
    user_builder::Builder::append_link_internal(state, link);
  for (const v1::UserKeyBox& box : boxes_) {
    // A box without associated data has no generation to compare, so it is tried in any case. With
    // `without` at 2, boxes of generations 1 and 3 are still tried.
    if (without && box.has_ad() && box.ad().g().value() == *without) continue;
    const auto seed = state.unbox_puk_seed(keys, box);
    // Boxes meant for other devices are expected to fail here and are skipped. If a box opens but
    // the state refuses its seed, this throws.
    if (!seed.IsError()) state.save_puk_seed(seed.GetResult()).GetResultOrRethrow();
  }
  return state;
}

}  // namespace orvane::test
