// What a host implements for end-to-end encrypted meetings. orvane/app.h gives the rules on threads
// and lifetimes; orvane/meeting.h is the other direction.
//
// The participants talk through two things that the host's meeting server provides and that need
// not be trusted: a bulletin board, and a table of meeting values.

#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvane/app.h"
#include "orvane/participant.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace orvane {

// The types of the two items that are posted to everybody.
inline constexpr char kPKPItemType[] = "pkp";  // A participant's key pack.
inline constexpr char kISTItemType[] = "ist";  // An identity sharing token.

struct BulletinBoardItem {
  BulletinBoardItem() = default;
  BulletinBoardItem(MeetingParticipant from, std::string type, std::vector<uint8_t> data)
      : from(std::move(from)), type(std::move(type)), data(std::move(data)) {}

  MeetingParticipant from;
  std::string type;
  std::vector<uint8_t> data;
  uint64_t host_value = 0;  // The host's own; the library writes 0 and never reads it.
};

// Selects the items that meet both criteria; null leaves one open.
struct BulletinBoardFilter {
  const std::string* type = nullptr;
  const MeetingParticipant* from = nullptr;
};

// Where the host sends the user to sign in to their identity provider.
struct IDPOpenIDConfiguration {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct IdentityAttestationPostResult {};

// Whether an error means that the user has to sign in to the identity provider again.
bool IDPShouldReauthenticateOnError(int code);

// The application, as given to IOrvane::Init.
class IWexaApp : public virtual IAppCommon, public virtual IAppIPC {
 public:
  // Override either form.
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override {
    OnInitUserPersistentAuth(uid, hardware_id, access_token, server_address, ok);
  }
  void OnInitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                const std::string& access_token, const std::string& server_address,
                                bool ok) override {
    orvane_throw_unimplemented(__func__);
  }

  void SendIPCMessage(const std::string& message) override {}
  bool IPCSupported() override { return false; }

  // Answers IOrvane::FetchIDPConfiguration; the domain serves as the request id.
  virtual void OnFetchIDPConfiguration(const UserID& uid, const std::string& idp_domain,
                                       const ErrorOrResult<IDPOpenIDConfiguration>& result) {
    orvane_throw_unimplemented(__func__);
  }
};

// Unlike the other interfaces, this one declares its destructor after its first operation, and
// hosts built against that order depend on it.
class IBulletinBoard {
 public:
  // Keeps the item for GetFromBoard until its author leaves, and delivers it to every participant's
  // IMeeting::OnBulletinBoardPost, the author's too. An identity sharing token replaces its
  // author's earlier one.
  virtual void PostToBoard(const BulletinBoardItem& item) { orvane_throw_unimplemented(__func__); }

  virtual ~IBulletinBoard() = default;

  virtual void PostPKP(const MeetingParticipant& sender, const std::vector<uint8_t>& payload) {
    PostToBoard({sender, kPKPItemType, payload});
  }
  virtual void PostIST(const MeetingParticipant& sender, const std::vector<uint8_t>& payload) {
    PostToBoard({sender, kISTItemType, payload});
  }
  virtual void BroadcastToBoard(const BulletinBoardItem& item) { PostToBoard(item); }

  // Delivers the item to one participant's IMeeting::OnBulletinBoardPost.
  virtual void PostToUser(const BulletinBoardItem& item, const MeetingParticipant& recipient) {
    orvane_throw_unimplemented(__func__);
  }

  virtual std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) {
    orvane_throw_unimplemented(__func__);
  }
};

// One per meeting, as given to IOrvane::CreateMeeting. It is not called after IMeeting::Leave.
class IWexaMeetingApp : public IBulletinBoard {
 public:
  // A new meeting key exists; senders move to it after the delay.
  virtual void OnKeyRotation(const uint32_t& generation, const uint64_t& delay_ms) {
    orvane_throw_unimplemented(__func__);
  }

  // The first meeting key has arrived: media can flow.
  virtual void OnMeetingKeyReady() {}

  // Fetch the new one with IMeeting::GetMeetingLeaderSecurityCode and show it.
  virtual void OnLeaderSecurityCodeChanged() { orvane_throw_unimplemented(__func__); }

  // Its three lists hold only what has changed. IMeeting::GetParticipantInfo has the whole.
  virtual void OnParticipantInfoChanged(const ParticipantInfo& info) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void OnMeetingLockChanged(bool locked) {}
  virtual void OnPQCProtectedChanged(bool is_protected) {}

  // The meeting can no longer be kept secure: leave it.
  virtual void OnMeetingAborted(const std::string& reason) { orvane_throw_unimplemented(__func__); }

  // As the leader, the library has refused this participant the key: remove them.
  virtual void OnParticipantRejected(const MeetingParticipant& participant) {
    orvane_throw_unimplemented(__func__);
  }

  // The outcome of IMeeting::ShareIDPAttestation or UnshareIDPAttestation.
  virtual void OnIdentityAttestationPostResultForMeeting(
      const ErrorOrResult<IdentityAttestationPostResult>& result) {
    orvane_throw_unimplemented(__func__);
  }

  // Stores a value and reports it to IMeeting::OnMeetingValueChanged of every participant, the
  // writer included, who waits for that. The second form writes only over `old_value`.
  virtual void SetMeetingValue(const std::string& key, const std::vector<uint8_t>& value) {
    orvane_throw_unimplemented(__func__);
  }
  virtual void SetMeetingValue(const std::string& key, const std::vector<uint8_t>& value,
                               const std::vector<uint8_t>& old_value) {
    SetMeetingValue(key, value);
  }

  // Empty for a key without a value.
  virtual std::vector<uint8_t> GetMeetingValue(const std::string& key) {
    orvane_throw_unimplemented(__func__);
  }
  virtual std::vector<std::vector<uint8_t>> GetMeetingValues(const std::vector<std::string>& keys) {
    std::vector<std::vector<uint8_t>> values;
    values.reserve(keys.size());
    for (const std::string& key : keys) values.push_back(GetMeetingValue(key));
    return values;
  }

  virtual void DeleteMeetingValue(const std::string& key) {}
  virtual void DeleteMeetingValues(const std::vector<std::string>& keys) {}

  virtual ParticipantRoles GetParticipantRoles(const MeetingParticipant& participant) {
    orvane_throw_unimplemented(__func__);
  }

  // A meeting key, in the clear, for the session opened by IMeeting::InitiateMCMCryptoSession. It
  // belongs in IE2EEMeetingCrypto::MessageFromIMeeting and must not leave the machine.
  virtual void SendMCMCryptoSessionMessage(const uint64_t& session, const std::string& message) {}
};

}  // namespace orvane

#pragma GCC diagnostic pop
