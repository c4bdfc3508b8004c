#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/logging.h"
#include "host/contextified.h"
#include "idp/cached_attestation_types.h"
#include "idp/identity_callbacks.h"
#include "orvane/meeting_app.h"
#include "platform/bytes.h"

namespace orvane {

// Carries out, for one meeting, the user's choice of what the others may see of their identity. It
// leaves an attestation with the key server if one is to be shared, and then posts to the bulletin
// board the token with which the others can fetch it.
//
// Thread-safe, and no call blocks. The latest choice wins: a change cancels the work on the one
// before. Contexts must carry the device key.
class IdentityPoster : public Contextified,
                       public LabelingLogger,
                       public identity::ISelfIdentityCallback {
 public:
  // `pool` has one thread, and must be stopped before the poster is destroyed.
  IdentityPoster(GlobalContext* gctx, WorkerThreadPool& pool, IWexaMeetingApp* app,
                 const MeetingDesc& meeting, const MeetingParticipant& participant);

  // With what the key server answered when it bound the device key to the meeting. Throws
  // ClientException for an empty key, and the second time.
  void Initialize(const ContextPtr& ctx, const orvaned::v1::IdentitySharingKey& key,
                  const CachedIDPAttestationTypes& cached_types);
  bool IsInitialized() const;

  // Takes effect once initialised. If the attestation cannot be posted, the host is told and the
  // previous choice stands.
  void SetIdentityAttestationSettings(const ContextPtr& ctx, bool share_attestation,
                                      bool show_email, bool show_name);

  // Tells the host how the attestation that is being shared has fared. Ignores a verdict on any
  // other choice.
  void CurrentUserIdentityChanged(const ContextPtr& ctx,
                                  const orvaned::v1::IdentityVisibility& visibility,
                                  const ParticipantInfoUserIdentity& identity,
                                  const std::optional<ErrorDesc>& error) override;

  // Proves to the key server that the user has chosen `visibility`.
  static Hash32 IdentityVisibilityAuthToken(ByteView key,
                                            const orvaned::v1::IdentityVisibility& visibility);

 private:
  using Lock = std::unique_lock<std::mutex>;

  struct VisibilitySettings {
    bool share_attestation = false;
    bool show_email = false;
    bool show_name = false;

    orvaned::v1::IdentityVisibility ToProto() const;
    bool operator==(const VisibilitySettings&) const = default;
  };

  // Called with the lock held. What the host is to be told, after the lock is released, if the
  // pool refused the task; the pending choice is then dropped.
  std::optional<ErrorDesc> scheduleApply(const ContextPtr& ctx);
  void applySettingsTask(const ContextPtr& ctx);
  void postIdentityAttestationThread(const ContextPtr& ctx, uint32_t generation);
  void postIdentityAttestationThreadInner(const ContextPtr& ctx, uint32_t generation);
  void finishApplySettingsTask(const ContextPtr& ctx, uint32_t generation, bool success);
  // Releases the lock.
  void publishSharingTokenLocked(const ContextPtr& ctx, Lock& lock);
  void reportResult(const ContextPtr& ctx, const std::optional<ErrorDesc>& error) const;

  WorkerThreadPool& pool_;
  IWexaMeetingApp* const app_;
  const MeetingDesc meeting_;
  const MeetingParticipant participant_;

  mutable std::mutex mutex_;
  // These two are set once.
  std::string identity_sharing_key_;
  CachedIDPAttestationTypes cached_types_;
  VisibilitySettings current_;
  uint32_t generation_ = 0;  // Counts the changes of settings.
  // While it is set and the poster initialised, exactly one task or thread is seeing to it.
  std::optional<VisibilitySettings> next_;
  // The context of the thread that is obtaining an attestation, if any.
  std::shared_ptr<Context> post_thread_;
};

}  // namespace orvane
