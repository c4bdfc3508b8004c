/*
 * Ties one user's entry object to a test app, machine and key server, from connection and Init
 * through sign-in to shutdown.
 */
#include "testing/room/meeting_client.h"

#include <stdexcept>

namespace orvane::test {

MeetingClient::MeetingClient(KeyServer& server, IClock& clock, const UserID& uid,
                             const std::string& token, const std::string& hardware_id)
    : uid(uid),
      token(token),
      machine(hardware_id),
      app(machine, &server),
      server_(server),
      clock_(clock) {
  app.web.Connect(orvane);
  Init();
}

// Uninit runs while the web link is still connected and the app and stores it was given still
// exist.
MeetingClient::~MeetingClient() {
  orvane.Uninit();
  app.web.Disconnect();
}

void MeetingClient::Init() {
  if (!orvane.Init(&app, &machine.secrets, &memory)) throw std::runtime_error("Init has failed");
}

SignInResult MeetingClient::SignIn(const InitUserPersistentAuthOptions& options) {
  orvane.SetClock(uid, &clock_);
  orvane.InitUserPersistentAuth(uid, machine.hardware_id, token, server_.Address(), options);
  return app.sign_ins.Next();
}

}  // namespace orvane::test
