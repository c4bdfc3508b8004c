// Trusting other users: verifying their fingerprints, and letting a delegate read past mail.

#include <algorithm>

#include "core/exceptions.h"
#include "core/key_access_error.h"
#include "core/str_cat.h"
#include "net/orvaned_client.h"
#include "proto/orvaned/v1/account_admin.pb.h"
#include "storage/contact_storage.h"
#include "user/email_key_finder.h"
#include "user/owed_puk_rotation.h"
#include "user/pgk_boxer.h"
#include "user/post_link.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using wmail::EmailEntity;

bool isUser(const EmailEntity& entity) {
  return entity.get_entity_type() == wmail::EntityType::E2E_USER;
}

UserID uidOf(const EmailEntity& entity) { return UserID(entity.get_entity_id().id()); }

uint32_t cloudOf(const EmailEntity& entity) { return entity.get_entity_id().cloud_id().id(); }

EmailEntity findEntity(const ContextPtr& ctx, const GlobalContext& gctx,
                       const NormalizedWmailAddress& address, const KeyFindOptions& options) {
  return wmail::find_entity_by_email(
      address, gctx.GetEmailKeyFinder()->GetEntityFromEmail(ctx, address, options));
}

// An address that the key server does not know is an outsider, who has no fingerprint.
EmailEntity findContact(const ContextPtr& ctx, const GlobalContext& gctx,
                        const NormalizedWmailAddress& address) {
  try {
    return findEntity(ctx, gctx, address, KeyFindOptions().SetForceLatest());
  } catch (const InternalEntityDoesNotExist&) {
    return EmailEntity::ExternalPlaintextEntity(address, SecretKeySeedBase::KeyGen());
  }
}

// The mail seeds alone, in the form in which keys are boxed for other users. The generations that
// this device should read and lacks go to `lacking`: nobody can hand them on from here.
std::vector<PGK> accessibleMailSeeds(const User& user, std::vector<uint32_t>& lacking) {
  std::vector<PGK> keys;
  for (const PUK& puk : user.GetAccessiblePUKs(&lacking)) {
    const wmail::EmailSeed seed = puk.GetEmailPUK();
    keys.emplace_back(seed.get_seed_or_throw(), seed.get_key_generation(), seed.is_pqc_seed());
  }
  return keys;
}

// "generation 2" or "generations 2, 5".
std::string generationsText(const std::vector<uint32_t>& generations) {
  std::string text = generations.size() == 1 ? "generation " : "generations ";
  for (size_t i = 0; i < generations.size(); ++i) {
    text += StrCat(i == 0 ? "" : ", ", generations[i]);
  }
  return text;
}

// What may still bring the generations that a grant left out: those owed to this device come to
// it in time, and the others never will.
std::string lackedText(const std::vector<uint32_t>& owed, const std::vector<uint32_t>& nobodys) {
  if (nobodys.empty()) return "grant again once it holds them";
  if (owed.empty())
    return "nobody boxed them for this device, so no grant from it can hand them on";
  return StrCat("grant again once it holds ", generationsText(owed), "; nobody boxed ",
                generationsText(nobodys), " for this device, so no grant from it can hand ",
                nobodys.size() == 1 ? "it" : "them", " on");
}

// Why the delegate cannot read what is sealed to the first of the generations left out. This
// device should have held it all along, so no approval would bring it.
ErrorDesc lackedKeyError(const User& user, uint32_t generation) {
  const std::optional<PUKPublicHalf> half = user.GetPUKPublicHalf(generation);
  if (!half) OV_THROW(kGeneric, kMailKeys, "no per-user key of generation ", generation);
  return invokeWithErrorCapture("GrantDelegateHistoricalAccess",
                                [&] {
                                  throw KeyAccessError(KeyAccessErrorType::NOT_DECRYPTABLE,
                                                       generation,
                                                       half->EmailEncryptionKey().bytes(), {});
                                })
      .GetError();
}

[[noreturn]] void throwDelegateChanged() {
  throw ClientException(ErrorCode::kFingerprintMismatch,
                        "the delegate's fingerprint has changed since it was verified");
}

}  // namespace

Status UserActor::VerifyFingerprint(const ContextPtr& ctx, const std::string& email,
                                    const std::string& fingerprint) const {
  return invokeWithErrorCapture(__func__, [&] {
    const NormalizedWmailAddress address(email);
    const EmailEntity entity = findContact(ctx, *GCtx(), address);
    if (fingerprint.empty()) return removeFingerprintTracking(ctx, entity);

    if (entity.get_fingerprint() != fingerprint) {
      throw ClientException(
          ErrorCode::kFingerprintMismatch,
          StrCat("unable to verify fingerprint for ", address.str(), ": ", fingerprint,
                 ", mismatch with current value: ", entity.get_fingerprint()));
    }
    if (!isUser(entity)) {
      throw ClientException(
          ErrorCode::kGeneric,
          StrCat("invalid entity type for VerifyFingerprint: ", entity.get_entity_type()));
    }

    GCtx()->GetContactStorage()->StoreVerifiedContact(
        ctx, uidOf(entity), cloudOf(entity), entity.get_email_address(), GetClock()->UTCnow(),
        fingerprint, entity.get_seqno());
  });
}

void UserActor::removeFingerprintTracking(const ContextPtr& ctx, const EmailEntity& entity) const {
  // The user who was verified at the address is found by the fingerprint that the verification
  // recorded for it with theirs: the server may name someone else for the address now. Without such
  // a record, the user that it names is all there is to go by.
  std::optional<std::pair<UserID, uint32_t>> named;
  if (isUser(entity)) named.emplace(uidOf(entity), cloudOf(entity));
  GCtx()->GetContactStorage()->RemoveContactTracking(ctx, entity.get_email_address(), named);
}

Status UserActor::GrantDelegateHistoricalAccess(const ContextPtr& ctx, const std::string& email,
                                                const std::string& fingerprint,
                                                const std::optional<DeviceKey>& admin_key) const {
  return invokeWithErrorCapture(__func__, [&]() -> Status {
    if (fingerprint.empty()) OV_THROW(kGeneric, kEmptyFingerprint, "fingerprint cannot be empty");
    if (Status verified = VerifyFingerprint(ctx, email, fingerprint); verified.IsError()) {
      return verified;
    }

    const UserPtr user = loadLatest(ctx);
    const std::optional<PUK> latest = user->GetLatestPUKWithSeed(/*allow_stranded=*/false);
    if (!latest) OV_THROW(kGeneric, kMailKeys, "Provided user sigchain has no PUKs yet.");
    // A generation that this device lacks does not hold back the others: the outcome names it.
    std::vector<uint32_t> lacking;
    const std::vector<PGK> seeds = accessibleMailSeeds(*user, lacking);
    const UserPtr delegate = findDelegate(ctx, *user, email, fingerprint);

    v1::PerGroupKeySeedBoxes boxes;
    const auto boxed =
        PGKBoxer(GCtx()).box_for_users(ctx, *latest, {delegate->GetUserID()}, seeds, boxes,
                                       /*classical_only=*/false);
    if (boxed.empty()) OV_THROW(kGeneric, kMailKeys, "failed to box for delegate");
    // Boxing may have fetched the chain once more, and found a device that nobody has verified.
    if (boxed.front().user_tail_hash().hash() != delegate->TailLinkHash().hash()) {
      throwDelegateChanged();
    }
    // Owed from before the post, whose answer may be lost although the server keeps the boxes.
    OwedPUKRotation(GCtx()).Owe(ctx, latest->Generation());
    const Status posted = invokeWithErrorCapture("unable to post the delegate's key boxes", [&] {
      GetOVClient()->PostDelegateKeyBoxes(ctx, boxes);
    });
    // Whatever the post answered, the server may hold the boxes: the rotation follows either way.
    const Status rotated = rotateAfterGrant(ctx, user, latest->Generation(), admin_key);
    return grantOutcome(ctx, *user, lacking, posted, rotated);
  });
}

Status UserActor::grantOutcome(const ContextPtr& ctx, const User& user,
                               const std::vector<uint32_t>& lacking, const Status& posted,
                               const Status& rotated) const {
  if (!posted.IsError() && !rotated.IsError() && lacking.empty()) return kSuccess;
  if (posted.IsError()) OV_LOG_ERROR(ctx, posted.GetError().printf());
  if (rotated.IsError()) OV_LOG_ERROR(ctx, rotated.GetError().printf());
  std::string granted =
      posted.IsError() ? "delegate access may have been granted" : "delegate access was granted";
  if (!lacking.empty()) {
    granted += StrCat(" without the mail keys of ", generationsText(lacking),
                      ", which this device does not hold");
    OV_LOG_ERROR(ctx, granted);
  }
  if (!posted.IsError() && !rotated.IsError()) {
    // The delegate reads everything else. A grant made again once this device holds those keys
    // hands them on as well, but only the boxes owed to this device can still come: the answer
    // says which of them can.
    const std::vector<uint32_t> owed = user.OwedPUKs(lacking);
    std::vector<uint32_t> nobodys;
    auto next_owed = owed.begin();
    for (const uint32_t generation : lacking) {
      if (next_owed != owed.end() && *next_owed == generation) {
        ++next_owed;
      } else {
        nobodys.push_back(generation);
      }
    }
    const ErrorDesc lacked = lackedKeyError(user, lacking.front());
    return ErrorDesc(
        lacked.get_error_code(),
        StrCat(granted, " (", lackedText(owed, nobodys), "): ", lacked.get_error_msg()),
        lacked.get_exception_info());
  }
  if (!rotated.IsError()) {
    // Nothing newer is readable by the delegate; whether the older seeds reached it is unknown,
    // and granting again is safe.
    const ErrorDesc& failure = posted.GetError();
    return ErrorDesc(failure.get_error_code(),
                     StrCat(granted,
                            " (the per-user key was rotated after it; grant again to be sure of "
                            "it): ",
                            failure.get_error_msg()),
                     failure.get_exception_info());
  }
  // The grant cannot be taken back, so it stands; but the host has to know that the delegate can
  // read what is sealed to the user until a new generation comes.
  const ErrorDesc& failure = rotated.GetError();
  return ErrorDesc(ErrorCode::kPUKRotationOwed,
                   StrCat(granted, ", but the per-user key could not be rotated after it: ",
                          failure.get_error_msg()),
                   failure.get_exception_info());
}

Status UserActor::rotateAfterGrant(const ContextPtr& ctx, UserPtr user, uint32_t granted,
                                   const std::optional<DeviceKey>& admin_key) const {
  return invokeWithErrorCapture("unable to rotate PUK", [&] {
    // Without mutation: the load would otherwise make up the debt itself.
    const auto reload = [&] {
      user = GetUserLoader()->LoadUser(ctx, self().SetForceLatest().SetNoMutationDuringLoad(true));
    };
    User::SentLink sent;
    sigchain_utils::PostLinkWithRetry(
        GCtx(), ctx, "PostPUKRotate",
        [&](const ContextPtr&) {
          // A rotation that overtook this one keeps the delegate from new mail as well.
          if (user->GetCurrentPUKGeneration() > granted) return;
          if (admin_key) return user->PostPUKRotateFromEscrowDevice(ctx, *admin_key, &sent);
          // A plain rotation would box the new key to an escrow device that is no longer the
          // account's, and is refused: its revocation brings the new key instead.
          if (user->FormerEscrowDevice()) {
            return user->WithFormerEscrowDevice(
                ctx, {}, [&](const ContextPtr& sending, const User::DeviceIDs& to_revoke) {
                  user->PostDeviceRevoke(sending, to_revoke, &sent);
                });
          }
          user->PostPUKRotate(ctx, {}, &sent);
        },
        [&](const ContextPtr&) { reload(); });
    if (sent.seqno == 0) return;
    // The server may answer that it took the rotation and keep it back: the delegate is kept from
    // new mail only by a generation that the chain shows.
    reload();
    if (user->GetCurrentPUKGeneration() <= granted) {
      OV_THROW(kSigchainChangedSinceReview, kChainState,
               "the key server accepted the rotation at seqno ", sent.seqno,
               ", but the chain does not show it (it ends at ", user->GetSeqno(), ")");
    }
  });
}

void UserActor::MakeUpOwedRotationFromEscrowDevice(const ContextPtr& ctx,
                                                   const DeviceKey& admin_key) const {
  const OwedPUKRotation owed(GCtx());
  if (!owed.IsRecorded(ctx)) return;
  const UserPtr user =
      GetUserLoader()->LoadUser(ctx, self().SetForceLatest().SetNoMutationDuringLoad(true));
  if (!owed.IsOwed(ctx, *user) || owed.IsWithheld(ctx, *user)) return;
  OV_LOG_INFO(ctx, "posting the rotation of the per-user key that a delegate grant left owed");
  user->PostPUKRotateFromEscrowDevice(ctx, admin_key);
}

UserPtr UserActor::findDelegate(const ContextPtr& ctx, const User& user, const std::string& email,
                                const std::string& fingerprint) const {
  const EmailEntity entity = findEntity(ctx, *GCtx(), NormalizedWmailAddress(email), {});
  if (!isUser(entity)) {
    OV_THROW(kGeneric, kMailKeys, "invalid entity type for delegate ", entity.get_entity_type());
  }
  const LoadUserArg arg = LoadUserArg(uidOf(entity)).SetNeedFingerprint(true);
  UserPtr delegate = GetUserLoader()->LoadUser(ctx, arg);
  // A record stored before revocations were dated cannot tell who was revoked since the latest
  // generation; the chain verified anew can.
  if (!delegate->RevocationsDated()) {
    delegate = GetUserLoader()->LoadUser(ctx, LoadUserArg(arg).SetFromScratch(true));
  }
  if (delegate->ComputeFingerprint().fingerprint != fingerprint) throwDelegateChanged();
  // The seeds are sealed to the delegate's latest generation, which a revoked device may hold.
  if (delegate->IsStranded() || delegate->NeedsPUKRotation()) {
    OV_THROW(kGeneric, kMailKeys,
             "the delegate's latest key may be held by a revoked device: grant again once the "
             "delegate's chain has a new key after the revocation");
  }
  if (user.IsPQC() && !delegate->IsPQC()) {
    OV_THROW(kPostQuantumMismatch, kMailKeys, "delegate must be PQ if user is PQ");
  }
  return delegate;
}

}  // namespace orvane
