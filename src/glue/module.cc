/*
 * Provides the module object that the host loads and the plain functions around it. InitModule
 * creates a WHVCryptoClient, which is both the host's message queue client and the service that
 * GetAPIInterface hands out by name. OnMessage finds a broadcast in the table, registers its
 * schema once and reads its one field. TermModule destroys the object, unless the service refuses
 * to end on the calling thread.
 */
#include "orvane/module/module.h"

#include <array>
#include <mutex>
#include <string_view>

#include "glue/host_platform.h"
#include "glue/service_adapter.h"
#include "orvane/event_loop.h"

namespace WxJqHvCryptoNS {
namespace {

struct Broadcast {
  std::string_view topic;
  int32_t id;
  const char* field;
};

constexpr std::array<Broadcast, 6> kBroadcasts = {{
    {"com.Wexa.app.mainboard.notifyClientRegistry", 20003, "ClientID"},
    {"com.Wexa.app.mainboard.notifyClientUnregistry", 20004, "ClientID"},
    {"com.Wexa.app.mainboard.notifyAfterInit", 20005, "AppName"},
    {"com.Wexa.app.mainboard.notifyBeforeTerm", 20006, "AppName"},
    {"com.Wexa.app.mainboard.appActive", 20007, "Reason"},
    {"com.Wexa.app.mainboard.appInActive", 20008, "Reason"},
}};

constexpr int kMessageHandled = 0;
constexpr int kMessageWithoutTopic = 4;
constexpr int kMessageUnreadable = 7;

// The flags are static, so a schema is registered once per process, not once per module object.
// `index` has to be a valid index into kBroadcasts, which has one flag per entry.
void RegisterSchemaOnce(size_t index) {
  static std::array<std::once_flag, kBroadcasts.size()> registered;
  std::call_once(registered[index], [&broadcast = kBroadcasts[index]] {
    Kvq::RegisterMessageSchema({.topic = std::string(broadcast.topic),
                                .message_id = broadcast.id,
                                .package_attribute = 10000,
                                .field = broadcast.field});
  });
}

class WHVCryptoClient final : public Kvq::IKvqMessageQueueClient, public WxHvService {
 public:
  // The library's threads call this object, so they have to end before its destruction goes on.
  ~WHVCryptoClient() override { endForGood(); }

  // Broadcasts are read, as the host expects, but none changes anything here.
  int OnMessage(const char* topic, void*, const Kvq::IKvqArchive* archive) override {
    if (topic == nullptr) return kMessageWithoutTopic;
    for (size_t i = 0; i < kBroadcasts.size(); ++i) {
      // Compares the characters, since `topic` is converted to a string view. A topic that matches
      // no entry counts as handled.
      if (kBroadcasts[i].topic != topic) continue;
      RegisterSchemaOnce(i);
      Kvq::CStringT value;
      // A null archive gives the same answer as a field that cannot be read.
      const bool parsed = archive != nullptr && archive->ReadField(kBroadcasts[i].field, &value);
      return parsed ? kMessageHandled : kMessageUnreadable;
    }
    return kMessageHandled;
  }

  const char* GetModuleName() override { return kModuleName; }

  void* GetAPIInterface(const char* name) override {
    if (name == nullptr || std::string_view(name) != kServiceInterfaceName) return nullptr;
    // The cast matters: the object has several bases at different addresses, and a void pointer
    // has to hold the address of exactly the interface that the caller casts it back to.
    return static_cast<IWxHvService*>(this);
  }
};

}  // namespace
}  // namespace WxJqHvCryptoNS

// The caller owns the object until it passes it to TermModule.
Kvq::IKvqMessageQueueClient* InitModule() { return new WxJqHvCryptoNS::WHVCryptoClient; }

// Returns 0 after destroying the module, -1 for null and -2 if the end is refused on this thread.
// After -2 the module is untouched and still has to be ended, from another place.
int32_t TermModule(Kvq::IKvqMessageQueueClient* module) {
  if (module == nullptr) return -1;
  // The session's thread, inside ReadCiphertext, would free the session, and the bridge that it is
  // calling, under itself.
  const auto* service = dynamic_cast<const WxJqHvCryptoNS::WxHvService*>(module);
  if (service != nullptr && service->RefusesToEndHere()) return -2;
  delete module;
  return 0;
}

void OrvaneSetHostPlatform(Kvq::IHostPlatform* platform) { Kvq::SetHostPlatform(platform); }

void OrvaneSetSettings(const orvane::Settings* settings) {
  // Null puts the default settings back.
  orvane::SetSettings(settings ? *settings : orvane::Settings());
}

size_t OrvanePumpEvents() { return orvane::PumpEvents(); }

bool OrvaneWaitForEvents(uint32_t timeout_ms) {
  return orvane::WaitForEvents(std::chrono::milliseconds(timeout_ms));
}
