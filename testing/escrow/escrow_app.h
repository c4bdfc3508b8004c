/*
 * Turns the callbacks of an escrow service into values that a test can wait for. A callback with a
 * request id puts its answer under that id, and EscrowClient takes it by id and exact type, so the
 * types put here must match those it asks for. The notices without an id go to two recorders.
 */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "orvane/escrow.h"
#include "testing/voicemail/player_app.h"

namespace orvane::test {

// The answer to either phase of a command.
struct CommandAnswer {
  // Throws if it is an error.
  const WebPromptText& operator*() const { return prompt.GetResultOrRethrow(); }
  // Goes through operator*, so `answer->request` throws on an error as well.
  const WebPromptText* operator->() const { return &**this; }

  // Kept unopened, so that a test can look at a refusal instead of catching it.
  ErrorOrResult<WebPromptText> prompt;
  bool consented;
};

// A confirmed query for the host to run.
struct Discovery {
  // The two discovery callbacks have the same parameters, so this tells them apart once they are
  // stored.
  enum class Of { kMail, kVoicemail };

  Of of;
  std::string query;
  bool consented;
};

// The host of an IEscrowService. Answers go to `answers`, under their request id.
class EscrowApp : public PlayerApp<IWexaAppEscrowService> {
 public:
  using MailSessions = wmail::DecrypterSessionBatch;
  using VoicemailSessions = std::vector<voicemail::OpenDecryptionSessionResponse>;
  using Query = ErrorOrResult<std::string>;

  using PlayerApp::PlayerApp;

  void OnDeviceIsProvisionedAndApproved(Id id, const ErrorOrResult<bool>& r) override {
    put(id, r);
  }
  void DisplayConsentPrompt(Id id, const ErrorOrResult<WebPromptText>& r,
                            const ConsentPromptData& data) override {
    put(id, CommandAnswer{r, data.consented});
  }
  void EmailDiscovery(Id id, const Query& r, const ConsentPromptData& data) override {
    // A Discovery has no place for an error, so the result is unwrapped here and not by the test
    // that takes it.
    put(id, Discovery{Discovery::Of::kMail, r.GetResult(), data.consented});
  }
  void VoicemailDiscovery(Id id, const Query& r, const ConsentPromptData& data) override {
    put(id, Discovery{Discovery::Of::kVoicemail, r.GetResult(), data.consented});
  }
  void OnEmailOpenDecrypterSessionBatch(Id id, const ErrorOrResult<MailSessions>& r) override {
    put(id, r);
  }
  void OnVoicemailOpenDecryptionSessionBatch(Id id,
                                             const ErrorOrResult<VoicemailSessions>& r) override {
    put(id, r);
  }
  void OnVoicemailCanDecrypt(Id id,
                             const ErrorOrResult<voicemail::CanDecryptResponse>& r) override {
    put(id, r);
  }

  void OnLogoutAndDeprovision(const UserID& uid) override { logouts.Add(uid); }
  void NotifyDeviceApproved(const DeviceApprovedInfo& info) override { approvals.Add(info); }

  Recorder<UserID> logouts{"the administrator's logout"};
  Recorder<DeviceApprovedInfo> approvals{"the approval of the administrator's device"};
};

}  // namespace orvane::test
