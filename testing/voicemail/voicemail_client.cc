/*
 * Turns the asynchronous calls of an IVoicemail into blocking ones: each sends a request, then
 * takes the answer with the matching id from the app. The constructor gives the app the service,
 * which it needs to answer fetches of ciphertext. Start gives the service the app through Init, so
 * it comes before the requests.
 */
#include "testing/voicemail/voicemail_client.h"

namespace orvane::test {

VoicemailClient::VoicemailClient(ServiceClient& device)
    : app(device.machine), service_(device.service().CreateVoicemailShared()) {
  if (!service_) orvane_throw_error("the device gave no voicemail service");
  app.Connect(*service_);
}

void VoicemailClient::Start() {
  Require(service_->Init(&app));
  service_->InitUserPersistentAuth(InitUserPersistentAuthOptions{});
  // The outcome of the sign-in arrives through the app, not as a return value.
  if (const SignInResult result = app.sign_ins.Next(); !result.ok) {
    orvane_throw_error(result.message);
  }
}

Status VoicemailClient::Open(const std::string& session_id, const Recording& recording) {
  // Stored before the session is opened, since a fetch that finds nothing stored is answered as
  // failed.
  app.Store(session_id, recording.ciphertext);
  service_->OpenDecryptionSession(session_id, recording.manifest);
  return app.answers.Take<Status>(session_id);
}

ErrorOrResult<VoicemailApp::Sessions> VoicemailClient::OpenBatch(
    const std::vector<voicemail::OpenDecryptionSessionRequest>& requests) {
  // Ask supplies the request id that the lambda passes on.
  return app.answers.Ask<VoicemailApp::Sessions>(
      [&](const std::string& id) { service_->OpenDecryptionSessionBatch(id, requests); });
}

ErrorOrResult<voicemail::CanDecryptResponse> VoicemailClient::CanDecrypt(
    const std::vector<std::string>& manifests) {
  return app.answers.Ask<voicemail::CanDecryptResponse>(
      [&](const std::string& id) { service_->CanDecrypt(id, {manifests}); });
}

}  // namespace orvane::test
