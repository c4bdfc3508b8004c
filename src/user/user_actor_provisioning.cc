// Getting this device onto the user's chain, and keeping its keys of the right kind.

#include <exception>

#include "core/exceptions.h"
#include "core/hex.h"
#include "net/telemetry.h"
#include "storage/sigchain_inbox.h"
#include "user/device_key_poster.h"
#include "user/post_link.h"
#include "user/user_actor.h"
#include "user/user_fingerprint.h"

namespace orvane {
namespace {

using enum DeviceProvisionedState;
using Result = EnsureDeviceIsProvisionedResult::Result;

// How the chain and this device disagree.
struct Mismatch {
  std::string log_line;
  Telemetry::ErrorKind kind;
  const char* reported_as;
};

std::optional<Mismatch> findMismatch(const User& user, const OVDeviceID& id, const DeviceKey& key) {
  const User::Device* device = user.find_device_by_id_optional(id, ShouldAllowRevoked::kYes);
  if (!device) {
    const User::Device* owner = user.find_device_by_signing_kid_optional(
        key.PublicSigningKey(), ShouldAllowRevoked::kYes, ShouldAllowRotated::kYes);
    if (!owner) return std::nullopt;
    return Mismatch{
        StrCat("device id mismatch on the sigchain, device_pub_key: ",
               hexEncode(key.PublicSigningKey().bytes()), " current device_id: ", id.ToHexString(),
               " expected device_id: ", hexEncode(owner->device_id().device_id())),
        v1::UE_NOT_PROVISIONED_LOCAL_MISMATCH, "device key mismatch"};
  }

  const Status consistent = invokeWithErrorCapture(
      "VerifyConsistencyWithSigchain", [&] { key.VerifyConsistencyWithSigchain(device->keys()); });
  if (consistent.IsError()) {
    return Mismatch{"Device key verification failed: " + consistent.GetError().printf(),
                    v1::UE_NOT_PROVISIONED_LOCAL_MISMATCH, "device key verification failed"};
  }
  if (!device->active()) {
    return Mismatch{
        StrCat("device not listed as active on the sigchain, reporting mismatch: device_id:",
               id.ToHexString(), " device_pub_key: ", key.PublicSigningKeyHex()),
        v1::UE_NOT_PROVISIONED_REVOKED, "current device revoked"};
  }
  return std::nullopt;
}

// A mismatch costs the device its key, so this device's own rotation must not pass for one: the
// chain shows the new key before `ctx` has it. Returns whether `ctx` has been given a later key.
bool catchUpWithRotation(const ContextPtr& ctx, const GlobalContext& gctx, const User& user,
                         const OVDeviceID& id) {
  const bool active_with_other_key = user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo) &&
                                     findMismatch(user, id, ctx->GetDeviceKey());
  if (!active_with_other_key || !gctx.HasDeviceKeyPoster()) return false;
  const DeviceKeyPtr in_force = gctx.GetDeviceKeyPoster()->KeyAfterRotation(ctx);
  if (!in_force || in_force == ctx->GetDeviceKeyAllowNone()) return false;
  ctx->SetDeviceKey(in_force);
  return true;
}

// This device's active entry, which only its own key can have introduced; null if there is none.
const User::Device* ownEntry(const User& user, const OVDeviceID& id, const DeviceKey& key) {
  const User::Device* device = user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo);
  return device && !findMismatch(user, id, key) ? device : nullptr;
}

// The device is provisioned only once the chain shows it, whatever the server answered.
const User::Device& requireOwnEntry(const User& user, const OVDeviceID& id, const DeviceKey& key) {
  const User::Device* device = ownEntry(user, id, key);
  if (!device) {
    OV_THROW_AS("EnsureDeviceIsProvisioned", kSigchainChangedSinceReview, kChainState,
                "the key server accepted this device's link, but the chain does not show the "
                "device (it ends at ",
                user.GetSeqno(), ")");
  }
  return *device;
}

// Only an upgrade that can be made: a classical administrator holds the post-quantum generation
// back, and each rotation would bring just another classical one.
bool pukNeedsPQUpgrade(const User& user) { return !user.IsPQC() && user.ShouldMakePQPUK({}); }

}  // namespace

UserPtr UserActor::loadLatestWithFingerprint(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, self().SetNeedFingerprint(true).SetForceLatest());
}

ErrorOrResult<IUserActor::UserAndState> UserActor::CurrentDeviceIsProvisioned(const ContextPtr& ctx,
                                                                              bool report) const {
  return invokeWithErrorCapture(__func__, [&]() -> UserAndState {
    const OVDeviceID id = GCtx()->GetOVDeviceID();
    std::shared_ptr<const User> user;
    try {
      do {
        user = GetUserLoader()->LoadUser(
            ctx, self().SetNeedFingerprint(true).SetForceLatest().SetEscrowForceLatest(true));
      } while (catchUpWithRotation(ctx, *GCtx(), *user, id));
    } catch (const UserHasNoSigchain&) {
      return {nullptr, NOT_PROVISIONED_NO_SIGCHAIN};
    }
    return {user, classifyDevice(ctx, *user, id, report)};
  });
}

DeviceProvisionedState UserActor::classifyDevice(const ContextPtr& ctx, const User& user,
                                                 const OVDeviceID& id, bool report) const {
  if (const std::optional<Mismatch> mismatch = findMismatch(user, id, ctx->GetDeviceKey())) {
    OV_LOG_INFO(ctx, mismatch->log_line);
    if (report) {
      GetTelemetry()->QueueUnexpectedError(ctx, user.GetUserID().str(), mismatch->kind,
                                           ErrorDesc(ErrorCode::kGeneric, mismatch->reported_as));
    }
    return NOT_PROVISIONED_LOCAL_MISMATCH;
  }
  if (!user.FindDeviceEntryByID(id, ShouldAllowRevoked::kNo)) return NOT_PROVISIONED;

  LoadUserSigchainFingerprint(ctx, user);
  // A new generation would go to devices that the user has yet to review.
  const bool upgrade_due =
      user.IsStable(id) && (user.DeviceNeedsPQUpgrade(id) || pukNeedsPQUpgrade(user));
  return upgrade_due ? PROVISIONED_MAINTENANCE_NEEDED : PROVISIONED;
}

ErrorOrResult<IUserActor::UserAndResult> UserActor::EnsureDeviceIsProvisioned(
    const ContextPtr& ctx, DeviceKeyProvider& provider, bool allow_root, bool report) const {
  return invokeWithErrorCapture(__func__, [&]() -> ErrorOrResult<UserAndResult> {
    const DeviceInfo info = GCtx()->GetDeviceInfoFromOpts();
    const ErrorOrResult<UserAndState> found = CurrentDeviceIsProvisioned(ctx, report);
    if (found.IsError()) return found.GetError();
    const auto& [user, state] = found.GetResult();
    // A start of the chain that an earlier call set out on may have been cut short, by a failure
    // or a restart, anywhere after its post: this call finishes it.
    SigchainInbox* inbox = ownInbox();
    const bool started_before = inbox && inbox->IsStartingChain(ctx);

    switch (state) {
      case NOT_PROVISIONED: {
        recreateDeviceKeyWithProperPQ(ctx, provider, user.get());
        // Written before the post, so that a join that nothing follows is still found out. A join
        // by request is the user's own choice of this chain: nothing on it is found, once the chain
        // shows that very join (the server may hide an earlier link of this device's).
        if (allow_root && inbox) inbox->StartChain(ctx);
        const UserPtr added = addCurrentDevice(ctx, info, !allow_root && !started_before);
        // Set out to start the chain and found one, however soon: the server may have put it
        // there just before, or a first attempt found it and failed to join.
        return UserAndResult(allow_root || started_before ? joinFoundChain(ctx, added) : added,
                             Result::JUST_PROVISIONED);
      }
      case NOT_PROVISIONED_NO_SIGCHAIN:
        recreateDeviceKeyWithProperPQ(ctx, provider, user.get());
        if (!allow_root) return UserAndResult(nullptr, Result::NO_TRUSTED_IDENTITY);
        if (inbox) inbox->StartChain(ctx);
        return UserAndResult(provisionRoot(ctx, info), Result::JUST_PROVISIONED);
      case NOT_PROVISIONED_LOCAL_MISMATCH:
        GCtx()->OnLogoutAndDeprovision(ctx);
        return ErrorDesc(ErrorCode::kGeneric,
                         "device is not properly provisioned. log back in to retry.");
      case PROVISIONED:
      case PROVISIONED_MAINTENANCE_NEEDED:
        // The device is on the chain, but what the start found there has yet to be shown.
        if (started_before) {
          return UserAndResult(joinFoundChain(ctx, user), Result::JUST_PROVISIONED);
        }
        if (state == PROVISIONED) return UserAndResult(user, Result::ALREADY_PROVISIONED);
        return UserAndResult(upgradeToPQ(ctx, provider, user), Result::ALREADY_PROVISIONED);
    }
    return ErrorDesc(ErrorCode::kGeneric, "unhandled DeviceProvisionedState");
  });
}

void UserActor::recreateDeviceKeyWithProperPQ(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                              const User* user) const {
  const InitUserPersistentAuthOptions options = GCtx()->GetInitAuthOptions();
  if (ctx->GetDeviceKey().HasPQ() == options.enable_pqc) return;
  // Deleting a key that the chain relies on would cost this device its history.
  if (user && (user->FindDeviceEntryByID(GCtx()->GetOVDeviceID(), ShouldAllowRevoked::kNo) ||
               user->IsActiveDeviceKey(ctx->GetDeviceKey().PublicSigningKey().to_string()))) {
    OV_THROW(kGeneric, kNone, "Not recreating device key, current device is active!");
  }
  // The inbox counters go over to the new key's record, and stay where its post fails: the next
  // sign-in, in this process or another, still knows this machine to have been on the chain.
  GetDeviceKeyPoster()->ClearDeviceKeyForNewKey(ctx, provider);
  GetDeviceKeyPoster()->EnsureDeviceKey(ctx, provider, options);
  ctx->SetDeviceKey(provider.GetDeviceKey());
}

std::shared_ptr<const User> UserActor::addCurrentDevice(const ContextPtr& ctx,
                                                        const DeviceInfo& info,
                                                        bool by_request) const {
  const OVDeviceID id = GCtx()->GetOVDeviceID();
  UserPtr user = loadCached(ctx);
  const auto added = [&](const User& latest) {
    return ownEntry(latest, id, ctx->GetDeviceKey()) != nullptr;
  };
  SigchainInbox* inbox = by_request ? ownInbox() : nullptr;
  User::BeforeSend record;
  if (inbox) record = [&](const User::SentLink& sent) { inbox->JoinByRequest(ctx, sent.hash); };
  const auto post = [&] {
    sigchain_utils::PostLinkWithRetry(
        GCtx(), ctx, "PostDeviceAdd",
        [&](const ContextPtr&) {
          // An attempt whose answer was lost may have added the device already.
          if (added(*user)) return;
          // An escrow device that is no longer the account's goes with the link, so that the new
          // key it brings does not reach its administrator.
          user->WithFormerEscrowDevice(
              ctx, {}, [&](const ContextPtr& sending, const User::DeviceIDs& to_revoke) {
                user->PostDeviceAdd(sending, info, to_revoke, nullptr, record);
              });
        },
        [&](const ContextPtr&) { user = loadLatestWithFingerprint(ctx); });
  };
  postUnlessDone(ctx, "EnsureDeviceIsProvisioned", post, added);

  user = loadLatestWithFingerprint(ctx);
  const User::Device& entry = requireOwnEntry(*user, id, ctx->GetDeviceKey());
  LoadUserSigchainFingerprint(ctx, *user);
  // Up to this device's own link: whatever follows it is news.
  dismissSigchainInbox(ctx, entry.seqno().seqno(), *user);
  return user;
}

std::shared_ptr<const User> UserActor::provisionRoot(const ContextPtr& ctx,
                                                     const DeviceInfo& info) const {
  const OVDeviceID id = GCtx()->GetOVDeviceID();
  // This device posts nothing but the root: an entry of its own, with its key, is that root.
  const auto rooted = [&](const User& latest) {
    return ownEntry(latest, id, ctx->GetDeviceKey()) != nullptr;
  };
  bool posted = true;
  // The server may take the root and answer with an error: the chain then shows it all the same.
  postUnlessDone(
      ctx, "EnsureDeviceIsProvisioned",
      [&] { posted = GetUserLoader()->MaybeProvisionRootWithRetry(ctx, info); }, rooted);
  // Another device may have started the chain in the meantime, the server's own too.
  if (!posted) return joinFoundChain(ctx, addCurrentDevice(ctx, info));

  const UserPtr user = loadLatestWithFingerprint(ctx);
  const User::Device& root = requireOwnEntry(*user, id, ctx->GetDeviceKey());
  LoadUserSigchainFingerprint(ctx, *user);
  // Another process of this device may have joined the chain that the server put first.
  if (root.seqno().seqno() != 1) return joinFoundChain(ctx, user);
  dismissSigchainInbox(ctx, root.seqno().seqno(), *user);
  if (SigchainInbox* inbox = ownInbox()) inbox->EndChainStart(ctx);
  return user;
}

UserPtr UserActor::joinFoundChain(const ContextPtr& ctx, const UserPtr& user) const {
  // The user asked for a chain of their own and has seen none of this one: its own link took it
  // as the server handed it out. What it holds is for the user to review here, as any device that
  // comes after this one is.
  const User::Device& own = user->DeviceEntry(GCtx()->GetOVDeviceID());
  std::vector<uint64_t> found;
  for (const User::Device& device : user->GetActiveDevices()) {
    if (device.seqno().seqno() < own.seqno().seqno()) found.push_back(device.seqno().seqno());
  }
  if (SigchainInbox* inbox = ownInbox()) inbox->Reopen(ctx, found);
  return user;
}

std::shared_ptr<const User> UserActor::upgradeToPQ(const ContextPtr& ctx,
                                                   DeviceKeyProvider& provider,
                                                   const UserPtr& user) const {
  // A per-user key can be post-quantum only once every device key is.
  const bool device_first = user->DeviceNeedsPQUpgrade(GCtx()->GetOVDeviceID());
  try {
    if (device_first) {
      // Judged again once the rotation has its lock: another may have upgraded the key meanwhile,
      // and then its key is the one in force.
      const OVDeviceID id = GCtx()->GetOVDeviceID();
      const bool rotated = GetDeviceKeyPoster()->RotateDeviceKeyIfDue(
          ctx, provider, [&id](const User& latest, std::optional<UtcTime> /*key_made_at*/) {
            return latest.DeviceNeedsPQUpgrade(id);
          });
      if (!rotated) OV_LOG_INFO(ctx, "the device key was rotated meanwhile");
      ctx->SetDeviceKey(provider.GetDeviceKey());
    } else {
      user->PostPUKRotate(ctx, {});
    }
    return loadLatestWithFingerprint(ctx);
  } catch (...) {
    const char* label = device_first ? "unable to rotate device key" : "unable to rotate puk: ";
    OV_LOG_INFO(ctx, ExceptionToErrorDesc(label, std::current_exception()).printf());
    return user;
  }
}

}  // namespace orvane
