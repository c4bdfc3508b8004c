#pragma once

#include <functional>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane/meeting.h"
#include "testing/host/recorder.h"
#include "testing/room/meeting_client.h"

namespace orvane::test {

class Room;

// One client's place in a Room: the host of its IMeeting, and a record of what that host is told.
class Seat : public IWexaMeetingApp {
 public:
  struct Rotation {
    uint32_t generation;
    uint64_t delay_ms;
  };
  struct SessionMessage {
    uint64_t session;
    std::string message;
  };

  // Creates the meeting and does not join it.
  Seat(Room& room, MeetingClient& client, MeetingParticipant me);

  IMeeting& meeting() const { return *meeting_; }
  bool present() const { return present_; }

  // The generation that media is encrypted with now; 0 without a key.
  uint32_t Generation() const { return meeting_->GetE2EEMeetingCrypto()->GetEncryptGeneration(); }
  // The raw meeting key, if this participant has ever been given it.
  std::optional<MeetingKey> Key(uint32_t generation) const;

  // Media packets. Encrypt throws where Decrypt gives nothing.
  Bytes Encrypt(const std::string& plaintext, uint32_t tag = 0) const;
  std::optional<std::string> Decrypt(const Bytes& packet, const Seat& sender,
                                     uint32_t tag = 0) const;

  // The participant list that the reported changes add up to, and the user ids in one of its parts.
  const ParticipantInfo& info() const { return info_; }
  std::multiset<std::string> Keyed() const { return UserIds(info_.keyed); }
  static std::multiset<std::string> UserIds(const std::vector<ParticipantInfoUser>& users);

  MeetingClient& client;
  MeetingParticipant me;
  ParticipantRoles roles;

  Recorder<Rotation> rotations{"a key rotation"};
  Recorder<bool> lock_requests{"a request to change the server's lock"};
  Recorder<std::string> aborts{"an abort"};
  Recorder<MeetingParticipant> rejected{"a rejected participant"};
  Recorder<ErrorOrResult<IdentityAttestationPostResult>> attestations{"an attestation's outcome"};
  Recorder<SessionMessage> session_messages{"a meeting-key message"};
  // Called first in each callback, for a host that ends the entry object from inside one.
  std::function<void()> on_callback;
  int key_ready_notices = 0;
  int security_code_changes = 0;
  bool pqc_protected = false;

  void PostToBoard(const BulletinBoardItem& item) override;
  void PostToUser(const BulletinBoardItem& item, const MeetingParticipant& recipient) override;
  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override;
  void SetMeetingValue(const std::string& key, const Bytes& value) override;
  void SetMeetingValue(const std::string& key, const Bytes& value, const Bytes& old_value) override;
  Bytes GetMeetingValue(const std::string& key) override;
  void DeleteMeetingValue(const std::string& key) override;
  ParticipantRoles GetParticipantRoles(const MeetingParticipant& participant) override;

  void OnKeyRotation(const uint32_t& generation, const uint64_t& delay_ms) override {
    callingBack();
    rotations.Add({generation, delay_ms});
  }
  void OnMeetingKeyReady() override {
    callingBack();
    ++key_ready_notices;
  }
  void OnLeaderSecurityCodeChanged() override {
    callingBack();
    ++security_code_changes;
  }
  void OnParticipantInfoChanged(const ParticipantInfo& changes) override;
  void OnMeetingLockChanged(bool locked) override {
    callingBack();
    lock_requests.Add(locked);
  }
  void OnPQCProtectedChanged(bool is_protected) override {
    callingBack();
    pqc_protected = is_protected;
  }
  void OnMeetingAborted(const std::string& reason) override {
    callingBack();
    aborts.Add(reason);
  }
  void OnParticipantRejected(const MeetingParticipant& participant) override {
    callingBack();
    rejected.Add(participant);
  }
  void OnIdentityAttestationPostResultForMeeting(
      const ErrorOrResult<IdentityAttestationPostResult>& result) override {
    callingBack();
    attestations.Add(result);
  }
  void SendMCMCryptoSessionMessage(const uint64_t& session, const std::string& message) override {
    callingBack();
    session_messages.Add({session, message});
  }

 private:
  friend class Room;

  void callingBack() const {
    if (on_callback) on_callback();
  }

  Room& room_;
  const std::shared_ptr<IMeeting> meeting_;
  bool present_ = false;
  ParticipantInfo info_;
  std::vector<BulletinBoardItem> delayed_;
};

}  // namespace orvane::test
