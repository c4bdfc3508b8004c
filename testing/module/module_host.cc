/*
 * Plays the host for the loaded module: it starts and stops the module, carries its web requests
 * and collects its answers. Start must run before the service is used, and Await pumps until an
 * answer has reached the sink. The web connection and the secrets belong to the host, so they
 * outlive a Stop and serve the next Start.
 */
#include "testing/module/module_host.h"

#include <stdexcept>

#include "orvane/identity.h"

namespace orvane::test {

using namespace WxJqHvCryptoNS;

ModuleHost::ModuleHost(KeyServer& server, const UserID& uid, const std::string& device_name)
    : email(server.User(uid).email), web(&server) {
  user.hardware_id = user.device_name = device_name;
  user.user_id = uid.str();
  user.access_token = server.IssueToken(uid);
  user.keyserver_address = server.Address();
  user.device_type = static_cast<int32_t>(DeviceType::DESKTOP);
  user.escrow_service_account_id = server.User(uid).account_id;

  // Connected once, yet reads service at each response, so it follows a restart and skips the
  // service while stopped.
  web.Connect([this](const std::string& response) {
    if (service != nullptr) service->WebServiceResponse(response);
    for (auto* sink : web_sinks_) sink->OnWebServiceResponse(response);
  });
  // The key server has put its root among this program's trust anchors.
  LoadedModule::Get().SetSettings(GetSettings().get());
  Start();
}

void ModuleHost::Start() {
  module = LoadedModule::Get().InitModule();
  service = static_cast<IWxHvService*>(module->GetAPIInterface(kServiceInterfaceName));
  service->SetWebServiceProvider(this);
  service->InitService(this);
}

// Both pointers are cleared before TermModule runs, so a response arriving during shutdown is not
// passed to the service.
void ModuleHost::Stop() {
  service = nullptr;
  LoadedModule::Get().TermModule(std::exchange(module, nullptr));
}

void ModuleHost::SignIn() {
  service->InitUserPersistentAuth(user);
  // This answer carries no request id, so it is filed under the callback's own name, which must
  // match this string.
  const auto outcome = Take<HostAnswer<Text>>("OnInitUserPersistentAuthEx");
  if (!outcome.ok) throw std::runtime_error("sign-in failed: " + outcome.value.bytes());
}

void ModuleHost::Enroll() {
  SignIn();
  const auto ensured =
      Ask<WxHvEnsureDeviceIsProvisionedResult>(service, &IWxHvService::EnsureDeviceIsProvisioned);
  // Keeps only the common outcome part, so that either step's result can be checked below.
  WxHvOutcome outcome = ensured;
  if (ensured.status ==
      static_cast<int32_t>(EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY)) {
    outcome = Ask<StatusResult>(service, &IWxHvService::ProvisionFirstDevice);
  }
  if (!outcome.success) throw std::runtime_error(outcome.error.message.bytes());
}

void ModuleHost::Await(const std::function<bool()>& done, const std::string& what) {
  const auto pump = [&] {
    LoadedModule::Get().PumpEvents();
    phone_system.Pump();
    return done();
  };
  PumpUntil(pump, what);
}

void ModuleHost::SetSecret(const Text& key, const uint8_t* value, uint64_t size) {
  secrets[key.bytes()].assign(value, value + size);
}

// The pointer refers to the stored bytes, so it holds only until that secret is set again or
// deleted. A missing key leaves both outputs untouched.
int32_t ModuleHost::GetSecret(const Text& key, const uint8_t** value, uint64_t* size) {
  if (const auto found = secrets.find(key.bytes()); found != secrets.end()) {
    *value = found->second.data();
    *size = found->second.size();
  }
  return 1;
}

}  // namespace orvane::test
