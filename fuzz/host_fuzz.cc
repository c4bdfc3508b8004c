// What reaches the library through the host from elsewhere: push messages, and the phone system's
// list of voicemails.

#include "core/base64.h"
#include "fuzz/target.h"
#include "glue/bridges/voicemail_list.h"
#include "glue/pbx/pbx.pb.h"
#include "net/wpns_push.h"
#include "testing/host/pump.h"
#include "testing/runtime/fake_clock.h"
#include "testing/service/service_client.h"

namespace orvane::test {
namespace {

// A push as the push service delivers it to a signed-in device.
class PushMessages : public FuzzTarget {
 public:
  PushMessages() { device_.Enroll(); }

  std::vector<Input> Seeds() override {
    return {
        {0, PushNotice("/keyserver/sigchain/self/update")},
        {0, PushNotice("/keyserver/sigchain/escrowAdmin/update")},
        {0, PushNotice("/keyserver/sigchain/cachebust", "delegate_box_cache")},
        {0,
         R"({"category": 65536, "name": "/keyserver/sigchain/self/update", "id": "a", "timestamp": 1700000000000})"}};
  }

  bool Run(const Input& input) override {
    WPNSPush push;
    const bool parsed = Accepts([&] { push.ParseJSON(input.data); });
    if (parsed && push.event.size() >= kNotable &&
        push.name.find(push.event) == std::string::npos &&
        push.id.find(push.event) == std::string::npos) {
      Expect(push.printf().find(push.event) == std::string::npos,
             "a push is logged without its payload");
    }
    device_.app().log.Clear();
    device_.service().OnWPNSPushData(input.data);
    PumpPending();
    const bool quiet = std::ranges::none_of(device_.app().log.All(), [](const LogLine& line) {
      return line.level >= LogLevel::kError;
    });
    device_.app().log.Clear();
    return parsed && quiet;
  }

 private:
  // A payload shorter than this may be found in the log by chance.
  static constexpr size_t kNotable = 8;

  UserID enroll() {
    server_.AddUser({.uid = UserID("alice"), .email = "alice@example.com", .account_id = "acme"});
    return UserID("alice");
  }

  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  ServiceClient device_{server_, enroll(), {.clock = &clock_}};
};

namespace pbx = com::tavix::pbx::proto;

// The answer to a voicemail discovery, as the escrow administrator's host passes it on: Base64 text
// or, for an odd variant, the message that the harness encodes.
class VoicemailLists : public FuzzTarget {
 public:
  std::vector<Input> Seeds() override {
    pbx::PBXEscrowEncryptedEx list;
    list.set_type("discovery");
    pbx::PBXVoiceMailEx& voicemail = *list.add_voicemails();
    voicemail.set_createtime("2024-03-05T07:08:09.123Z");
    voicemail.set_fromphonenumber("+15550100");
    voicemail.set_attestlevel("A");
    voicemail.set_encryptmetainfo("manifest");
    voicemail.add_attachments()->set_uri("https://pbx.example/1");
    const std::string bytes = list.SerializeAsString();
    return {{0, base64::encode_standard(bytes)}, {1, bytes}};
  }

  bool Run(const Input& input) override {
    const std::string text =
        input.variant % 2 == 0 ? input.data : base64::encode_standard(input.data);
    const std::optional<WxJqHvCryptoNS::VoicemailList> list =
        WxJqHvCryptoNS::ParseVoicemailList(text);
    if (!list) return false;
    pbx::PBXEscrowEncryptedEx message;
    const std::string decoded = base64::decode_standard_strict(text.substr(0, text.find('\0')));
    Expect(message.ParseFromString(decoded) &&
               list->voicemails.size() == static_cast<size_t>(message.voicemails_size()),
           "each voicemail of the list is read");
    return true;
  }
};

const bool kRegistered = RegisterTarget<PushMessages>("push_messages") &&
                         RegisterTarget<VoicemailLists>("voicemail_lists");

}  // namespace
}  // namespace orvane::test
