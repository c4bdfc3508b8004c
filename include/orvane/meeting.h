// End-to-end encrypted meetings. orvane/app.h gives the rules on threads and lifetimes;
// orvane/meeting_app.h is what the host implements.
//
// A host calls CreateOrvaneShared, Init and InitUserPersistentAuth, then for each meeting
// CreateMeeting, Join and SetLeader, and passes on what its meeting server reports. The leader's
// library makes the meeting key and boxes it for every participant. Operations without a result
// report their failures through IAppCommon::OnOrvaneError.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvane/meeting_app.h"
#include "orvane/meeting_crypto.h"
#include "orvane/stores.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane {

// A cipher object of the host's, which a meeting keeps for it and deletes when it goes.
class IOwnedExternalCryptor {
 public:
  virtual ~IOwnedExternalCryptor() = default;
};

// What the host's meeting server delivers, passed on with its bytes unchanged.
class IBulletinBoardListener {
 public:
  virtual ~IBulletinBoardListener() = default;

  virtual void OnBulletinBoardPost(const BulletinBoardItem& item) {
    orvane_throw_unimplemented(__func__);
  }
  // The items of that type which were posted before we joined can now be had from GetFromBoard.
  virtual void OnBulletinBoardItemsReady(const std::string& type) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnMeetingValueChanged(const std::string& key, const std::vector<uint8_t>& value) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnMeetingValueDeleted(const std::string& key) {
    orvane_throw_unimplemented(__func__);
  }
};

// Implemented by the library, one per meeting.
class IMeeting : public IBulletinBoardListener {
 public:
  virtual void Join(const MeetingParticipant& me) { orvane_throw_unimplemented(__func__); }
  virtual void Uninit() { orvane_throw_unimplemented(__func__); }
  // Stops the meeting's work; its IWexaMeetingApp is not called afterwards.
  virtual void Leave() { orvane_throw_unimplemented(__func__); }

  // The lock as the meeting server sees it, and the local user's wish to change it. The leader of
  // a locked meeting keys nobody new.
  virtual void SyncLockServerState(bool locked) { orvane_throw_unimplemented(__func__); }
  virtual void SetLock(bool locked) { orvane_throw_unimplemented(__func__); }

  virtual void OnParticipantJoin(const MeetingParticipant& participant) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnParticipantLeave(const MeetingParticipant& participant,
                                  const ParticipantLeftReason& reason) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnParticipantProfileUpdate(const MeetingParticipant& participant) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void SetLeader(const MeetingParticipant& leader) { orvane_throw_unimplemented(__func__); }

  virtual ParticipantInfo GetParticipantInfo() { orvane_throw_unimplemented(__func__); }
  // The digits that the leader reads out: equal codes mean that nobody sits in between.
  virtual ErrorOrResult<std::string> GetMeetingLeaderSecurityCode() {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool IsPQCProtected() { orvane_throw_unimplemented(__func__); }

  // Media encryption in this process. The same object serves every join of this meeting: it holds
  // no key while the meeting is not joined, and each join's keys only.
  virtual std::shared_ptr<aesgcm::IE2EEMeetingCrypto> GetE2EEMeetingCrypto() {
    orvane_throw_unimplemented(__func__);
  }

  // Media encryption in another process: an open session is sent every meeting key, past and
  // future, through IWexaMeetingApp::SendMCMCryptoSessionMessage. Past keys are those that still
  // decrypt, less any that the meeting has stopped encrypting with. A session belongs to one
  // join: a media process kept across a leave is keyed for the new join only once a session is
  // opened for it again after the join.
  virtual void InitiateMCMCryptoSession(const uint64_t& session) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void EndMCMCryptoSession(const uint64_t& session) {
    orvane_throw_unimplemented(__func__);
  }
  virtual Status ExtractMeetingKeyFromMCMMessage(MeetingKey& key, uint32_t& generation,
                                                 uint64_t& delay_ms, const std::string& message) {
    orvane_throw_unimplemented(__func__);
  }

  // Control and chat messages. With a `peer` they use the key that only the two of you share; a
  // `peer` with an empty meeting user id selects the meeting key. The first form returns the
  // generation, which the receiver needs.
  virtual ErrorOrResult<uint32_t> EncryptForConfMgr(std::string& ciphertext,
                                                    const std::string& plaintext,
                                                    const std::string& sender_muid,
                                                    uint32_t derivation_tag,
                                                    const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }
  virtual Status EncryptForConfMgr(std::string& ciphertext, const std::string& plaintext,
                                   const uint32_t& generation, const std::string& sender_muid,
                                   uint32_t derivation_tag, const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool DecryptForConfMgr(std::string& plaintext, const std::string& ciphertext,
                                 const std::string& sender_muid, uint32_t derivation_tag,
                                 const uint32_t& generation, const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }

  // The cryptor kept for these values; `factory` is called until one is kept. It runs with no lock
  // of the meeting's held, and may call back into the meeting. Of two calls for the same values
  // that overlap, each runs its factory, and the first to finish is the one kept; the other's
  // cryptor is deleted with the meeting, as are those of a join that ended while it ran.
  virtual IOwnedExternalCryptor* CreateOwnedExternalCryptor(
      const std::function<IOwnedExternalCryptor*()>& factory, const uint32_t& generation,
      const std::string& sender_muid, uint32_t derivation_tag, const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }

  // Raw keys for aesgcm::EncryptForConfMgrE2EE and its inverse; the first with its generation.
  virtual ErrorOrResult<std::pair<MeetingKey, uint32_t>> GetConfMgrEncryptKey(
      const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<MeetingKey> GetConfMgrDecryptKey(const uint32_t& generation,
                                                         const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }

  // These keys come wrapped, except in a virtual-desktop deployment, and are good only for
  // DeriveEncryptionKey in this same process.
  virtual ErrorOrResult<MeetingKey> GetMeetingKey(const uint32_t& generation) {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<uint32_t> GetLatestMeetingKeyGeneration() {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<MeetingKey> GetPairwiseMeetingKey(const MeetingParticipant& peer) {
    orvane_throw_unimplemented(__func__);
  }
  virtual ErrorOrResult<MeetingKey> GetPairwiseMeetingKeyWithGen(const MeetingParticipant& peer,
                                                                 const uint32_t& generation) {
    orvane_throw_unimplemented(__func__);
  }

  // Has the user's identity provider vouch for them to the other participants, or ends that. Error
  // 30001 without identity-provider options or tokens; the outcome of the work itself comes through
  // IWexaMeetingApp::OnIdentityAttestationPostResultForMeeting.
  virtual Status ShareIDPAttestation(bool share_name, bool share_email,
                                     const std::string& idp_access_token,
                                     const std::string& idp_id_token) {
    orvane_throw_unimplemented(__func__);
  }
  virtual Status UnshareIDPAttestation() { orvane_throw_unimplemented(__func__); }

  virtual std::string GetUserID() { orvane_throw_unimplemented(__func__); }
  virtual MeetingDesc GetMeetingDesc() { orvane_throw_unimplemented(__func__); }
};

// The entry object for meetings, implemented by the library. Several users may sign in to one. A
// sign-in that the key server refuses may be repeated as a guest.
class IOrvane : public IOvCommonHandler {
 public:
  // Makes the calling thread the main thread. True when the object ends up initialised. From a
  // callback that it makes (GetConfigStr, a log line), a second Init is refused and logged; an
  // Uninit returns at once, and this Init ends what it built before it returns false. An Init from
  // a callback that Uninit makes starts a run that lasts; the one that is ending is shut down all
  // the same.
  virtual bool Init(IWexaApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
    orvane_throw_unimplemented(__func__);
  }
  virtual bool IsInited() { orvane_throw_unimplemented(__func__); }

  virtual bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) {
    orvane_throw_unimplemented(__func__);
  }

  // For a user who has signed in. `app` must live until the meeting's Leave.
  virtual ErrorOrResult<std::shared_ptr<IMeeting>> CreateMeeting(const UserID& uid,
                                                                 const std::string& hardware_id,
                                                                 const MeetingDesc& desc,
                                                                 IWexaMeetingApp* app) {
    orvane_throw_unimplemented(__func__);
  }

  // Forgets the user's cached device key. A guest who signed in with an empty user id, under an id
  // made up for it, is forgotten altogether, as it is at the next sign-in once it has left all its
  // meetings; a meeting of its that is left cannot be joined again.
  virtual void Logout(const UserID& uid, const std::string& hardware_id) {
    orvane_throw_unimplemented(__func__);
  }

  // Answered by IWexaApp::OnFetchIDPConfiguration.
  virtual void FetchIDPConfiguration(const UserID& uid, const std::string& idp_domain) {
    orvane_throw_unimplemented(__func__);
  }
};

// The host may let go of it from a callback that its Uninit makes: that Uninit holds it until it
// returns.
std::shared_ptr<IOrvane> CreateOrvaneShared();

// The same under manual ownership. Destroying calls Uninit. Never destroy it from a callback that
// its Uninit makes.
IOrvane* CreateOrvane();
void DestroyOrvane(IOrvane* orvane);
extern "C" IOrvane* CreateOrvaneC();
extern "C" void DestroyOrvaneC(IOrvane* orvane);

// The 32-byte key of one sender's stream, from a key of IMeeting::GetMeetingKey or
// GetPairwiseMeetingKey, together with the tag that was given. The library keeps no copy of it.
std::pair<std::vector<uint8_t>, uint32_t> DeriveEncryptionKey(const MeetingKey& meeting_key,
                                                              const std::string& meeting_id,
                                                              const std::string& meeting_uuid,
                                                              const MeetingUserID& sender,
                                                              uint32_t derivation_tag);

std::vector<uint8_t> sha256(const std::vector<uint8_t>& data);
std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key,
                                 const std::vector<uint8_t>& message);

}  // namespace orvane

#pragma GCC diagnostic pop
