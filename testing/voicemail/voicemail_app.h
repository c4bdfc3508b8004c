/*
 * Adds to PlayerApp the callbacks for opening sessions and checking manifests. Their answers go
 * through put, which records each under its id, for a test to take, and then runs on_answer.
 */
#pragma once

#include <vector>

#include "testing/voicemail/player_app.h"

namespace orvane::test {

// The host of an IVoicemail. Answers go to `answers`, under their request id.
class VoicemailApp : public PlayerApp<voicemail::IVoicemailApp> {
 public:
  using Sessions = std::vector<voicemail::OpenDecryptionSessionResponse>;

  using PlayerApp::PlayerApp;

  // This answer carries no request id, so it is filed under the session id, where
  // VoicemailClient::Open looks for it.
  void OnOpenDecryptionSession(Id session_id, const Status& r) override { put(session_id, r); }
  void OnOpenDecryptionSessionBatch(Id id, const ErrorOrResult<Sessions>& r) override {
    put(id, r);
  }
  void OnCanDecrypt(Id id, const ErrorOrResult<voicemail::CanDecryptResponse>& r) override {
    put(id, r);
  }
  // A notice without an id goes to a recorder of its own.
  void NotifyDeviceApproved(const DeviceApprovedInfo& info) override { approvals.Add(info); }

  Recorder<DeviceApprovedInfo> approvals{"the approval of this device"};
};

}  // namespace orvane::test
