#pragma once

#include <memory>
#include <string>

#include "meeting/orvane.h"
#include "testing/host/test_app.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {

// One user's meeting application on one machine, with its entry object. Main thread only.
class MeetingClient {
 public:
  class App : public TestApp<IWexaApp> {
   public:
    using TestApp::TestApp;

    // Overridden here as well, to settle between the two bases that define it.
    void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                    const std::string& access_token,
                                    const std::string& server_address, bool ok,
                                    const std::string& message) override {
      TestApp::OnInitUserPersistentAuthEx(uid, hardware_id, access_token, server_address, ok,
                                          message);
    }
    void OnFetchIDPConfiguration(const UserID&, const std::string& idp_domain,
                                 const ErrorOrResult<IDPOpenIDConfiguration>& result) override {
      answers.Put(idp_domain, result);
    }
  };

  // Initialises the entry object. `server` and `clock` are borrowed.
  MeetingClient(KeyServer& server, IClock& clock, const UserID& uid, const std::string& token,
                const std::string& hardware_id);
  ~MeetingClient();

  void Init();
  // Pumps until the outcome is there.
  SignInResult SignIn(const InitUserPersistentAuthOptions& options = {});

  // The user's components. Throws for a user who has never signed in.
  GlobalContext& gctx() { return *orvane.getUserGCtx(uid); }
  DeviceKeyPtr device_key() { return orvane.getUserDeviceKeyProvider(uid)->GetDeviceKey(); }

  const UserID uid;
  std::string token;
  Machine machine;
  MemoryStore memory;
  App app;
  Orvane orvane;

 private:
  KeyServer& server_;
  IClock& clock_;
};

}  // namespace orvane::test
