// What a user does with their own chain: provisioning, reviewing, revoking, rotating, recovering.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/device_key_provider.h"
#include "core/logging.h"
#include "host/contextified.h"
#include "keys/device_key.h"
#include "orvane/errors.h"
#include "orvane/identity.h"
#include "user/user.h"

namespace orvane {

struct BackupKeyData;
class SigchainInbox;

namespace wmail {
class EmailEntity;
}

enum class DeviceProvisionedState : uint32_t {
  // The user has a chain, which knows neither this device nor its key.
  NOT_PROVISIONED = 0,
  NOT_PROVISIONED_NO_SIGCHAIN = 1,
  // The chain has revoked this device, or pairs its id or its key with another.
  NOT_PROVISIONED_LOCAL_MISMATCH = 2,
  PROVISIONED = 3,
  // Provisioned, and the device key or the per-user key is due to become post-quantum.
  PROVISIONED_MAINTENANCE_NEEDED = 4,
};

inline std::string to_string(DeviceProvisionedState state) {
  return detail::EnumName(
      state,
      {"NOT_PROVISIONED", "NOT_PROVISIONED_NO_SIGCHAIN", "NOT_PROVISIONED_LOCAL_MISMATCH",
       "PROVISIONED", "PROVISIONED_MAINTENANCE_NEEDED"},
      "<invalid DeviceProvisionedState: ");
}

// The error of an operation that can revoke devices. The warning is zero unless the code is
// kAccessLossWarning.
struct AccessLossWarningError : ErrorDesc {
  AccessLossWarningError(ErrorDesc error, AccessLossWarning warning = {})
      : ErrorDesc(std::move(error)), warning(warning) {}

  AccessLossWarning warning;
};

// Thread-safe. An operation blocks, wants a worker context with the device key, and never throws.
//
// A decision of the user's comes with the seqno of the chain that they were shown. If the chain has
// moved on, the decision is refused and has to be made again. `acknowledged` says that the user has
// seen the AccessLossWarning for that seqno. `admin_key`, where given, is the device key of an
// escrow administrator who acts through the user's escrow device.
class IUserActor {
 public:
  using DeviceIDs = std::vector<OVDeviceID>;
  template <typename T = std::nullptr_t>
  using OrWarning = ErrorOrResult<T, AccessLossWarningError>;
  // The user is null if they have no chain.
  using UserAndState = std::pair<std::shared_ptr<const User>, DeviceProvisionedState>;
  using UserAndResult =
      std::pair<std::shared_ptr<const User>, EnsureDeviceIsProvisionedResult::Result>;

  virtual ~IUserActor() = default;

  virtual OrWarning<> CheckAccessLoss(const ContextPtr& ctx, const std::optional<AccessLoss>& loss,
                                      bool acknowledged, uint64_t reviewed_seqno,
                                      uint64_t current_seqno) const = 0;

  // With `report`, a mismatch also goes to telemetry. If the device key has been rotated since
  // `ctx` got it, `ctx` gets the new one.
  virtual ErrorOrResult<UserAndState> CurrentDeviceIsProvisioned(const ContextPtr& ctx,
                                                                 bool report) const = 0;
  // Adds this device to the user's chain or, with `allow_root`, starts the chain with it, and makes
  // its keys post-quantum when that is due. A new device key goes to both `provider` and `ctx`. A
  // mismatch logs the user out.
  virtual ErrorOrResult<UserAndResult> EnsureDeviceIsProvisioned(const ContextPtr& ctx,
                                                                 DeviceKeyProvider& provider,
                                                                 bool allow_root,
                                                                 bool report) const = 0;

  // Takes a user with nothing left to review. Once the key's device is on the chain, the key is
  // returned whatever else fails. The key counts as held once returned: for a caller that keeps the
  // text itself.
  virtual ErrorOrResult<GenerateBackupKeyResult> GenerateBackupKey(const ContextPtr& ctx) const = 0;
  // GenerateBackupKey for a caller that hands the text to the host: the key stays recorded as one
  // that nobody holds until the host has taken it (ShownBackupKeys::Shown).
  virtual ErrorOrResult<GenerateBackupKeyResult> GenerateBackupKeyToShow(
      const ContextPtr& ctx) const = 0;
  // A review in the name of a backup key, which gives this device all that the key can read. With
  // `require_reviewed` this device must have nothing left to review itself.
  virtual OrWarning<> ReviewFromBackupKey(const ContextPtr& ctx, const std::string& backup_key,
                                          uint64_t seqno, const DeviceIDs& to_revoke,
                                          bool acknowledged, bool require_reviewed) const = 0;
  virtual ErrorOrResult<DevicesToReviewForBackupKey> GetDevicesToReviewForBackupKey(
      const ContextPtr& ctx, const std::string& backup_key) const = 0;

  // Devices that are revoked already are passed over. `seqno` matters only if history is lost.
  virtual OrWarning<> RevokeDevice(const ContextPtr& ctx, const DeviceIDs& devices, uint64_t seqno,
                                   bool acknowledged) const = 0;
  // Carries out the decision with at most one link, and dismisses the inbox. With `escrow_action`
  // that link also adds or revokes the escrow device, as the account and the user's consent demand.
  virtual OrWarning<ReviewIdentityAndDevicesResult> ReviewIdentityAndDevices(
      const ContextPtr& ctx, const ReviewedIdentity& reviewed, bool escrow_action,
      const std::optional<DeviceKey>& admin_key) const = 0;
  // As `device` sees them; by default, as this device does.
  virtual ErrorOrResult<IdentityAndDevices> GetIdentityAndDevices(
      const ContextPtr& ctx, const std::optional<OVDeviceID>& device) const = 0;

  virtual Status RenameDevice(const ContextPtr& ctx, const std::string& name) const = 0;
  // `divulge` lists the generations whose seeds are being handed to someone else.
  virtual Status RotatePUK(const ContextPtr& ctx, const std::vector<uint32_t>& divulge) const = 0;
  // `ctx` keeps the old key.
  virtual Status RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) const = 0;
  // Adds the escrow device that the user consented to along with their first device. An escrow
  // device that is there already is added to or removed from `reviewed.to_revoke`.
  virtual Status ProvisionFirstEscrowAction(const ContextPtr& ctx,
                                            ReviewedIdentity& reviewed) const = 0;
  virtual Status SetLockdownMode(const ContextPtr& ctx, bool enable) const = 0;

  // Records that the user has verified `fingerprint`, which must be the contact's current one. An
  // empty fingerprint forgets the contact instead.
  virtual Status VerifyFingerprint(const ContextPtr& ctx, const std::string& email,
                                   const std::string& fingerprint) const = 0;
  // Verifies the delegate likewise, and gives them the mail seeds of every generation that this
  // device can read. A new generation follows, so that later mail is not among them. If it cannot
  // be posted, the grant stands and error 20018 says so: RotatePUK makes up for it, as does the
  // next load of the user that may post, or, with `admin_key`, the administrator's next action as
  // the user (MakeUpOwedRotationFromEscrowDevice). When the post of the seeds fails
  // (its answer may be lost while the server keeps them), the rotation follows all the same, and
  // the message begins "delegate access may have been granted": with the post's own code (5001
  // for the network) once the key is rotated, when granting again is safe and makes sure of the
  // access; with 20018 if the rotation failed as well.
  virtual Status GrantDelegateHistoricalAccess(const ContextPtr& ctx, const std::string& email,
                                               const std::string& fingerprint,
                                               const std::optional<DeviceKey>& admin_key) const = 0;
};

// Acts for the user of a GlobalContext. It keeps nothing between calls, so one may be made for the
// occasion.
class UserActor : public IUserActor, public Contextified, public LabelingLogger {
 public:
  explicit UserActor(GlobalContext* gctx);

  // In an escrowee's context: posts, as the escrow device for the administrator of `admin_key`, the
  // rotation that an administrator's grant left owed, if one is. Throws what fails.
  void MakeUpOwedRotationFromEscrowDevice(const ContextPtr& ctx, const DeviceKey& admin_key) const;

  OrWarning<> CheckAccessLoss(const ContextPtr& ctx, const std::optional<AccessLoss>& loss,
                              bool acknowledged, uint64_t reviewed_seqno,
                              uint64_t current_seqno) const override;
  ErrorOrResult<UserAndState> CurrentDeviceIsProvisioned(const ContextPtr& ctx,
                                                         bool report) const override;
  ErrorOrResult<UserAndResult> EnsureDeviceIsProvisioned(const ContextPtr& ctx,
                                                         DeviceKeyProvider& provider,
                                                         bool allow_root,
                                                         bool report) const override;
  ErrorOrResult<GenerateBackupKeyResult> GenerateBackupKey(const ContextPtr& ctx) const override;
  ErrorOrResult<GenerateBackupKeyResult> GenerateBackupKeyToShow(
      const ContextPtr& ctx) const override;
  OrWarning<> ReviewFromBackupKey(const ContextPtr& ctx, const std::string& backup_key,
                                  uint64_t seqno, const DeviceIDs& to_revoke, bool acknowledged,
                                  bool require_reviewed) const override;
  ErrorOrResult<DevicesToReviewForBackupKey> GetDevicesToReviewForBackupKey(
      const ContextPtr& ctx, const std::string& backup_key) const override;
  OrWarning<> RevokeDevice(const ContextPtr& ctx, const DeviceIDs& devices, uint64_t seqno,
                           bool acknowledged) const override;
  OrWarning<ReviewIdentityAndDevicesResult> ReviewIdentityAndDevices(
      const ContextPtr& ctx, const ReviewedIdentity& reviewed, bool escrow_action,
      const std::optional<DeviceKey>& admin_key) const override;
  ErrorOrResult<IdentityAndDevices> GetIdentityAndDevices(
      const ContextPtr& ctx, const std::optional<OVDeviceID>& device) const override;
  Status RenameDevice(const ContextPtr& ctx, const std::string& name) const override;
  Status RotatePUK(const ContextPtr& ctx, const std::vector<uint32_t>& divulge) const override;
  Status RotateDeviceKey(const ContextPtr& ctx, DeviceKeyProvider& provider) const override;
  Status ProvisionFirstEscrowAction(const ContextPtr& ctx,
                                    ReviewedIdentity& reviewed) const override;
  Status SetLockdownMode(const ContextPtr& ctx, bool enable) const override;
  Status VerifyFingerprint(const ContextPtr& ctx, const std::string& email,
                           const std::string& fingerprint) const override;
  Status GrantDelegateHistoricalAccess(const ContextPtr& ctx, const std::string& email,
                                       const std::string& fingerprint,
                                       const std::optional<DeviceKey>& admin_key) const override;

 private:
  // What a review has to do about escrow.
  struct EscrowActionResult {
    // The administrator for whom an escrow device is to be added, if any.
    std::shared_ptr<const User> escrow_admin_user;
    // An escrow device that is on its way out: what only it can read is no loss to warn of.
    DeviceIDs left_out;
    // A former administrator, whose device key this machine should no longer keep.
    UserID clear_key_user;
  };

  // Shared steps.
  LoadUserArg self() const;
  UserPtr loadCached(const ContextPtr& ctx) const;
  UserPtr loadLatest(const ContextPtr& ctx) const;
  // The user as the server has them now, after this device posted a link.
  UserPtr loadAfterPost(const ContextPtr& ctx) const;
  // Keeps the host from being notified of a change that it has asked for. The devices that this
  // device found on joining `user`'s chain stay to be reviewed, unless `ctx` carries the user's
  // decision on them (User::FoundDevicesDecidedFlag).
  void dismissSigchainInbox(const ContextPtr& ctx, uint64_t seqno, const User& user) const;
  // The inbox of this device; null where there is none.
  SigchainInbox* ownInbox() const;
  // An action is done only once the chain shows the link that this device sent for it: a key
  // server may answer that it took a link that it keeps back or puts another in place of, and may
  // take a link whose answer is lost. `post` sends the link and tells `sent` of it. Returns the
  // chain as reloaded, which shows the link; a failed post whose link the chain shows counts as
  // done. Otherwise it rethrows the failure, or throws 20005 for a link that is not shown.
  using Post = std::function<void(User::SentLink* sent)>;
  UserPtr postAndConfirm(const ContextPtr& ctx, std::string_view action, User::SentLink& sent,
                         const Post& post) const;
  // Runs `post`, which may post with retries. A failure stands unless the chain, reloaded, shows
  // `done`: an attempt whose answer was lost may have been carried out, and the same request sent
  // again is then refused. Returns the reloaded chain, or null if `post` succeeded.
  using IsDone = std::function<bool(const User&)>;
  std::shared_ptr<const User> postUnlessDone(const ContextPtr& ctx, std::string_view action,
                                             const std::function<void()>& post,
                                             const IsDone& done) const;
  // The chain as reloaded after `sent` was accepted. Throws 20005 unless it shows the link.
  UserPtr loadShowing(const ContextPtr& ctx, std::string_view action,
                      const User::SentLink& sent) const;
  // Nothing if the user decided on the chain as it is now.
  static std::optional<ErrorDesc> staleReviewError(uint64_t reviewed_seqno, const User& user);

  // Provisioning.
  UserPtr loadLatestWithFingerprint(const ContextPtr& ctx) const;
  DeviceProvisionedState classifyDevice(const ContextPtr& ctx, const User& user,
                                        const OVDeviceID& id, bool report) const;
  // With `by_request`, this device asks to join the chain as any new device does, and its inbox
  // records each link that it sends for that before it is sent.
  std::shared_ptr<const User> addCurrentDevice(const ContextPtr& ctx, const DeviceInfo& info,
                                               bool by_request = false) const;
  std::shared_ptr<const User> provisionRoot(const ContextPtr& ctx, const DeviceInfo& info) const;
  // Brings the devices that `user`'s chain held before this device back for review here.
  UserPtr joinFoundChain(const ContextPtr& ctx, const UserPtr& user) const;
  std::shared_ptr<const User> upgradeToPQ(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                          const UserPtr& user) const;
  // Replaces the device key unless it is of the kind that the options ask for. `user` is null if
  // there is no chain.
  void recreateDeviceKeyWithProperPQ(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                     const User* user) const;

  // Reviews.
  ErrorOrResult<EscrowActionResult> calculateEscrowAction(const ContextPtr& ctx, const User& user,
                                                          ReviewedIdentity& reviewed) const;
  bool escrowDeviceServes(const ContextPtr& ctx, const User& user,
                          const BasicEscrowAdminInfo& admin) const;
  ErrorOrResult<EscrowActionResult> planNewEscrowDevice(const ContextPtr& ctx, const User& user,
                                                        ReviewedIdentity& reviewed) const;
  static EscrowActionResult planExistingEscrowDevice(const ContextPtr& ctx, const User& user,
                                                     ReviewedIdentity& reviewed);
  // `own_accord` are those of `to_revoke` that go by this device's doing, not the user's word.
  OrWarning<ReviewIdentityAndDevicesResult> applyReview(
      const ContextPtr& ctx, const User& user, const DeviceIDs& to_revoke,
      const DeviceIDs& own_accord, const EscrowActionResult& escrow,
      const std::optional<DeviceKey>& admin_key) const;
  // Returns the link that it posted, whose seqno is 0 if there was nothing to post.
  ErrorOrResult<User::SentLink> approveOrRevoke(const ContextPtr& ctx, const User& user,
                                                const DeviceIDs& to_revoke,
                                                const DeviceIDs& own_accord,
                                                const std::optional<DeviceKey>& admin_key) const;
  void forgetFormerAdmin(const ContextPtr& ctx, const UserID& admin) const;

  // Backup keys and contacts.
  bool everythingIsReviewed(const ContextPtr& ctx, const User& user) const;
  // With `forget`, the key stops being recorded as unshown once its text is returned.
  ErrorOrResult<GenerateBackupKeyResult> generateBackupKey(const ContextPtr& ctx,
                                                           bool forget) const;
  // Posts the key's device, and tells `sent` of its link. Returns the user as loaded after a
  // failure, whose chain shows that link all the same; otherwise null. Rethrows the failure if it
  // does not.
  std::shared_ptr<const User> postBackupKey(const ContextPtr& ctx, const User& user,
                                            const OVDeviceID& id, const BackupKeyData& key,
                                            User::SentLink& sent) const;
  void removeFingerprintTracking(const ContextPtr& ctx, const wmail::EmailEntity& entity) const;
  // The owner of `email`, who must have `fingerprint`.
  UserPtr findDelegate(const ContextPtr& ctx, const User& user, const std::string& email,
                       const std::string& fingerprint) const;
  // Unless a generation above `granted` is on the chain already, posts one.
  Status rotateAfterGrant(const ContextPtr& ctx, UserPtr user, uint32_t granted,
                          const std::optional<DeviceKey>& admin_key) const;
  // What the host is told of a grant whose boxes were `posted` and after which the per-user key
  // was `rotated`: a failed post may have reached the server all the same. The generations of
  // `user` that this device `lacking` could not hand on are named.
  Status grantOutcome(const ContextPtr& ctx, const User& user, const std::vector<uint32_t>& lacking,
                      const Status& posted, const Status& rotated) const;
};

}  // namespace orvane
