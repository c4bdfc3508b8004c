// The voicemail application on one device: a real IVoicemail, driven as a host drives it. Each call
// pumps the main thread until its answer is there.
//
//   VoicemailClient bob(bobs_phone);  // The device is enrolled.
//   bob.Start();
//   Require(bob.Open("first", RecordFor(server, bobs_phone.uid, Audio(40'000))));
//   const std::string audio = Require(bob.app.Read("first").Audio());

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/service/service_client.h"
#include "testing/voicemail/recording.h"
#include "testing/voicemail/voicemail_app.h"

namespace orvane::test {

class VoicemailClient {
 public:
  // Takes a voicemail service from the device's current run, without calling Init.
  explicit VoicemailClient(ServiceClient& device);
  VoicemailClient(const VoicemailClient&) = delete;
  VoicemailClient& operator=(const VoicemailClient&) = delete;
  ~VoicemailClient() { service_->Uninit(); }

  voicemail::IVoicemail& service() const { return *service_; }

  // Calls Init and signs in; throws if that fails. The device must have signed in.
  void Start();

  // Also stores the ciphertext for the session.
  Status Open(const std::string& session_id, const Recording& recording);
  ErrorOrResult<VoicemailApp::Sessions> OpenBatch(
      const std::vector<voicemail::OpenDecryptionSessionRequest>& requests);
  ErrorOrResult<voicemail::CanDecryptResponse> CanDecrypt(
      const std::vector<std::string>& manifests);

  VoicemailApp app;

 private:
  const std::shared_ptr<voicemail::IVoicemail> service_;
};

}  // namespace orvane::test
