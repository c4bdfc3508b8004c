#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "host/contextified.h"
#include "meeting/media/standalone_meeting_crypto.h"
#include "orvane/meeting.h"

namespace orvane {

class IMeetingFinder;
class JoinedMeeting;

// One meeting as the local participant sees it, from CreateMeeting on. It may be joined and left
// any number of times. Each Join makes a new JoinedMeeting, which does the protocol's work. The
// media crypto object carries over, for the host may hold it, but it forgets every key when the
// meeting is left and again when it is joined: a join counts its generations from 1, and none of
// an earlier join's keys, which those who have left hold, may stand in for them. The host's
// cryptors are kept until the meeting is destroyed, and each join makes its own.
//
// For the main thread, unless a comment says otherwise. Notices that come while the meeting is not
// joined are dropped; most questions then throw InternalError (kNotJoined).
class Meeting : public Contextified, public LabelingLogger {
 public:
  // With a participant, the key that only the two of us share; without, the meeting key.
  using Peer = std::optional<MeetingParticipant>;

  // The pointers are borrowed: `gctx` for good, the others while the meeting is joined.
  Meeting(GlobalContext* gctx, IWexaMeetingApp* app, IMeetingFinder* finder,
          const MeetingDesc& desc);
  ~Meeting() override;

  // `ctx` must carry the device key. A Join that throws leaves nothing running.
  void Join(const ContextPtr& ctx, const MeetingParticipant& me);
  // Returns when the meeting's threads have ended.
  void Leave(const ContextPtr& ctx);

  // For any thread.
  bool IsJoined() const { return ifJoined() != nullptr; }
  UserID GetMeUserID() const { return GCtx()->GetUID(); }
  const MeetingDesc& GetMeetingDesc() const { return meeting_desc_; }
  std::vector<ParticipantInfoUser> GetKeyedParticipants() const;

  // What the meeting server reports, without the version byte.
  void OnBulletinBoardPost(const ContextPtr& ctx, const BulletinBoardItem& item);
  void OnBulletinBoardItemsReady(const ContextPtr& ctx, const std::string& type);
  void OnMeetingValueChanged(const ContextPtr& ctx, const std::string& key, const Bytes& value);
  void OnMeetingValueDeleted(const std::string& key);
  void SetLeader(const ContextPtr& ctx, const MeetingParticipant& leader);
  void OnParticipantLeft(const ContextPtr& ctx, const MeetingParticipant& participant,
                         const ParticipantLeftReason& reason);
  void OnParticipantProfileUpdate(const ContextPtr& ctx, const MeetingParticipant& participant);
  void SyncMeetingLockServerState(const ContextPtr& ctx, bool locked);

  // What the user wants, and wants to know.
  void SetMeetingLock(const ContextPtr& ctx, bool lock);
  void SetIdentityAttestationSettings(const ContextPtr& ctx, bool share_attestation,
                                      bool show_email, bool show_name);
  ParticipantInfo GetParticipantInfo(const ContextPtr& ctx);
  bool IsPQCEnabled() const;
  std::string GetLeaderSecurityCode(const ContextPtr& ctx) const;

  // Keys for the host's media side (meeting_key_access.cc). All may be called on any thread.

  std::shared_ptr<aesgcm::IE2EEMeetingCrypto> GetE2EEMeetingCrypto() const {
    return meeting_crypto_;
  }
  void InitiateMCMCryptoSession(const ContextPtr& ctx, uint64_t session);
  void EndMCMCryptoSession(const ContextPtr& ctx, uint64_t session);
  // Writes its three results only on success.
  Status ExtractMeetingKeyFromMCMMessage(const ContextPtr& ctx, MeetingKey& key,
                                         uint32_t& generation, uint64_t& delay_ms,
                                         const std::string& message) const;

  uint32_t GetLatestMeetingKeyGeneration() const;
  // Obfuscated, except in a virtual-desktop deployment.
  MeetingKey GetMeetingKey(uint32_t generation) const;
  MeetingKey GetPairwiseMeetingKey(const ContextPtr& ctx, const MeetingParticipant& peer) const;
  MeetingKey GetPairwiseMeetingKeyWithGen(const ContextPtr& ctx, const MeetingParticipant& peer,
                                          uint32_t generation) const;

  // Raw. The first comes with the generation that is in use.
  std::pair<MeetingKey, uint32_t> GetConfMgrEncryptKey(const ContextPtr& ctx,
                                                       const Peer& peer) const;
  MeetingKey GetConfMgrDecryptKey(const ContextPtr& ctx, uint32_t generation, const Peer& peer,
                                  std::optional<uint32_t> derivation_tag) const;

  // The first form returns the generation that it has used.
  uint32_t EncryptForConfMgr(const ContextPtr& ctx, std::string& out, const std::string& plaintext,
                             const std::string& sender_muid, uint32_t derivation_tag,
                             const Peer& peer) const;
  void EncryptForConfMgr(const ContextPtr& ctx, std::string& out, const std::string& plaintext,
                         uint32_t generation, const std::string& sender_muid,
                         uint32_t derivation_tag, const Peer& peer) const;
  void DecryptForConfMgr(const ContextPtr& ctx, std::string& out, const std::string& ciphertext,
                         const std::string& sender_muid, uint32_t derivation_tag,
                         uint32_t generation, const Peer& peer) const;

  // `factory` runs under a lock, so that one cryptor is made however many threads ask for it.
  IOwnedExternalCryptor* CreateOwnedExternalCryptor(
      const std::function<IOwnedExternalCryptor*()>& factory, uint32_t generation,
      const std::string& sender_muid, uint32_t derivation_tag, const Peer& peer);

 private:
  // Generation, sender, derivation tag and peer.
  using CryptorKey =
      std::tuple<uint32_t, std::string, uint32_t, std::optional<MeetingParticipant::MapKey>>;

  // Null unless joined.
  std::shared_ptr<JoinedMeeting> ifJoined() const;
  // These throw. What has been left can still answer from what it knew.
  std::shared_ptr<JoinedMeeting> joined() const;
  std::shared_ptr<JoinedMeeting> joinedOrLeft() const;

  Secret32 confMgrDecryptKey(const ContextPtr& ctx, const JoinedMeeting& meeting,
                             uint32_t generation, const Peer& peer,
                             std::optional<uint32_t> derivation_tag) const;

  IWexaMeetingApp* const app_;
  IMeetingFinder* const meeting_finder_;
  const MeetingDesc meeting_desc_;
  const std::shared_ptr<aesgcm::StandaloneE2EEMeetingCrypto> meeting_crypto_;

  mutable std::mutex joined_mutex_;
  bool joined_ = false;
  std::shared_ptr<JoinedMeeting> last_join_;  // Null before the first.

  std::mutex cryptor_mutex_;
  std::map<CryptorKey, std::unique_ptr<IOwnedExternalCryptor>> owned_cryptors_;  // Of this join.
  // Of the joins before, whose generations this one's may repeat. The host may still hold them.
  std::vector<std::unique_ptr<IOwnedExternalCryptor>> earlier_cryptors_;
};

}  // namespace orvane
