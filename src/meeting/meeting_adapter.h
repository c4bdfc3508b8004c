#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/meeting_runtime.h"
#include "orvane/meeting.h"

namespace orvane {

class Meeting;

// The IMeeting that the host holds. It gives each call a context, takes the version byte off what
// comes from the meeting server, and lets no exception reach the host.
class MeetingAdapter : public IMeeting, public Contextified, public LabelingLogger {
 public:
  // `meeting` is one of that user's.
  MeetingAdapter(std::shared_ptr<MeetingUser> user, std::shared_ptr<Meeting> meeting);

  std::shared_ptr<Meeting> GetMeeting() const { return meeting_; }
  const MeetingUser& user() const { return *user_; }
  // Since the last Leave the host has not joined again.
  bool HasLeft() const { return left_; }
  // The entry object has forgotten the guest whose meeting this is: it cannot be joined again.
  void Drop() { dropped_ = true; }

  // A failure of these goes to IAppCommon::OnOrvaneError.
  void OnBulletinBoardPost(const BulletinBoardItem& item) override;
  void OnBulletinBoardItemsReady(const std::string& type) override;
  void OnMeetingValueChanged(const std::string& key, const Bytes& value) override;
  void OnMeetingValueDeleted(const std::string& key) override;
  void Join(const MeetingParticipant& me) override;
  void Uninit() override { Leave(); }
  void Leave() override;
  void SyncLockServerState(bool locked) override;
  void SetLock(bool locked) override;
  // A newcomer counts from the moment their key pack is announced.
  void OnParticipantJoin(const MeetingParticipant&) override {}
  void OnParticipantLeave(const MeetingParticipant& participant,
                          const ParticipantLeftReason& reason) override;
  void OnParticipantProfileUpdate(const MeetingParticipant& participant) override;
  void SetLeader(const MeetingParticipant& leader) override;
  ParticipantInfo GetParticipantInfo() override;

  // A failure of these is logged, and returned where there is a way to.
  ErrorOrResult<std::string> GetMeetingLeaderSecurityCode() override;
  bool IsPQCProtected() override;
  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> GetE2EEMeetingCrypto() override;
  void InitiateMCMCryptoSession(const uint64_t& session) override;
  void EndMCMCryptoSession(const uint64_t& session) override;
  Status ExtractMeetingKeyFromMCMMessage(MeetingKey& key, uint32_t& generation, uint64_t& delay_ms,
                                         const std::string& message) override;
  ErrorOrResult<std::pair<MeetingKey, uint32_t>> GetConfMgrEncryptKey(
      const MeetingParticipant& peer) override;
  ErrorOrResult<MeetingKey> GetConfMgrDecryptKey(const uint32_t& generation,
                                                 const MeetingParticipant& peer) override;
  ErrorOrResult<MeetingKey> GetMeetingKey(const uint32_t& generation) override;
  ErrorOrResult<uint32_t> GetLatestMeetingKeyGeneration() override;
  ErrorOrResult<MeetingKey> GetPairwiseMeetingKey(const MeetingParticipant& peer) override;
  ErrorOrResult<MeetingKey> GetPairwiseMeetingKeyWithGen(const MeetingParticipant& peer,
                                                         const uint32_t& generation) override;

  // So is a failure of these four, which the host's media threads may call too.
  ErrorOrResult<uint32_t> EncryptForConfMgr(std::string& ciphertext, const std::string& plaintext,
                                            const std::string& sender_muid, uint32_t derivation_tag,
                                            const MeetingParticipant& peer) override;
  Status EncryptForConfMgr(std::string& ciphertext, const std::string& plaintext,
                           const uint32_t& generation, const std::string& sender_muid,
                           uint32_t derivation_tag, const MeetingParticipant& peer) override;
  bool DecryptForConfMgr(std::string& plaintext, const std::string& ciphertext,
                         const std::string& sender_muid, uint32_t derivation_tag,
                         const uint32_t& generation, const MeetingParticipant& peer) override;
  IOwnedExternalCryptor* CreateOwnedExternalCryptor(
      const std::function<IOwnedExternalCryptor*()>& factory, const uint32_t& generation,
      const std::string& sender_muid, uint32_t derivation_tag,
      const MeetingParticipant& peer) override;

  Status ShareIDPAttestation(bool share_name, bool share_email, const std::string& idp_access_token,
                             const std::string& idp_id_token) override;
  Status UnshareIDPAttestation() override;

  std::string GetUserID() override;
  MeetingDesc GetMeetingDesc() override;

 private:
  bool isOnMainThread() const;
  ContextPtr mainThreadCtx() const;
  ContextPtr anyThreadCtx() const;
  // A main-thread or a worker context, whichever fits the calling thread.
  ContextPtr deriveThreadCtx() const;

  void reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept;
  void runWithReportErr(const char* operation, const ContextFunction& body) const;
  // The ErrorOrResult of `body(ctx)`.
  template <typename Body>
  auto runWithLogErr(const ContextPtr& ctx, const char* operation, const Body& body) const;

  void forgetGuestKey(const ContextPtr& ctx) const;
  Status handleIDPAttestationSharing(bool share, bool share_name, bool share_email,
                                     const std::string& idp_access_token,
                                     const std::string& idp_id_token);

  // The meeting borrows from the user, so it goes first.
  const std::shared_ptr<MeetingUser> user_;
  const std::shared_ptr<Meeting> meeting_;
  std::atomic<bool> left_ = false;
  std::atomic<bool> dropped_ = false;
};

}  // namespace orvane
