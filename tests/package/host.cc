// The least host: it starts the service and gets the answer that comes before any sign-in.

#include <orvane/event_loop.h>
#include <orvane/meeting.h>
#include <orvane/service.h>

namespace {

// Plays both parts that Init asks for, application and secret store, with nothing configured and
// nothing kept.
struct Host : orvane::IWexaAppService, orvane::ISecretStore {
  std::string GetConfigStr(const orvane::WexaAppConfigStrTyp&) override { return ""; }
  void OnOrvaneLog(const std::string&, const orvane::LogLevel&) override {}
  void OnDeviceIsProvisioned(const std::string&,
                             const orvane::ErrorOrResult<bool>& result) override {
    error_code = result.GetError().get_error_code();
  }

  void Set(const std::string&, const std::vector<uint8_t>&) override {}
  bool Get(const std::string&, std::vector<uint8_t>*) override { return true; }
  void Delete(const std::string&) override {}

  // Stays zero if no answer comes, which makes main return 1.
  int error_code = 0;
};

}  // namespace

int main() {
  // Declared before the service, so it is destroyed after it and outlives the pointers handed to
  // Init.
  Host host;
  const auto service = orvane::CreateOvServiceShared();
  service->Init(&host, &host);
  service->DeviceIsProvisioned("first request");
  // Gives a queued answer its chance to arrive before Uninit.
  orvane::PumpEvents();
  service->Uninit();
  return host.error_code == 1011 && orvane::CreateOrvaneShared() != nullptr ? 0 : 1;
}
