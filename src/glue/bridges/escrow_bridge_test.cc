#include "glue/bridges/escrow_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "core/base64.h"
#include "glue/host_platform.h"
#include "glue/pbx/pbx.pb.h"
#include "testing/host/pump.h"
#include "testing/module/host_platform.h"
#include "testing/module/phone_system.h"

namespace WxJqHvCryptoNS {
namespace {

namespace pbx = com::tavix::pbx::proto;
using namespace orvane;
using voicemail::OpenDecryptionSessionRequest;
using voicemail::OpenDecryptionSessionResponse;

// An escrow service that keeps each batch open unanswered until the test answers it.
class HeldEscrowService : public IEscrowService {
 public:
  struct Batch {
    std::string request_id;
    std::vector<OpenDecryptionSessionRequest> requests;
  };

  Status Init(IWexaAppEscrowService* host, ISecretStore*, IDedicatedSecretStore*) override {
    app = host;
    return nullptr;
  }
  void Uninit() override {}
  void OpenVoicemailDecryptionSessionBatch(
      const std::string& request_id, const UserID&,
      const std::vector<OpenDecryptionSessionRequest>& requests) override {
    held = Batch{request_id, requests};
  }
  Status CloseDecryptionSession(const std::string& session_id) override {
    closed.push_back(session_id);
    return nullptr;
  }

  IWexaAppEscrowService* app = nullptr;
  std::optional<Batch> held;
  std::vector<std::string> closed;
};

// A host with a phone system and nothing else.
class PhoneHost : public TVX_webservice::IWebServiceProvider,
                  public TVX_webservice::ITVXWebService {
 public:
  TVX_webservice::ITVXWebService* GetWebService() override { return this; }
  WxHvEscrowUserInfo GetCurrentUser() override { return {}; }
  std::optional<Kvq::CStringT> GetAccountEmail() override { return std::nullopt; }
  std::optional<int64_t> GetSetting(int32_t, int32_t) override { return std::nullopt; }
  void Send(const std::string&) override {}
  void RegisterSink(TVX_webservice::ITVXWebServiceSink*) override {}
  void UnregisterSink(TVX_webservice::ITVXWebServiceSink*) override {}
  TVX_webservice::IPBXWebService* GetPBXWebService() override {
    return has_phone_system ? &phone_system : nullptr;
  }
  void CancelRequest(const Kvq::CStringT&) override {}

  test::PhoneSystem phone_system;
  bool has_phone_system = true;
};

struct PlaybackSink : IWxHvEscrowServiceSink {
  void OnVoicemailPlaybackReady(const Kvq::CStringT& id, const WxHvTextResult& result) override {
    ready.emplace_back(id.bytes(), result.text.bytes());
  }
  std::vector<std::pair<std::string, std::string>> ready;
};

struct DownloadSink : IWxHvEscrowServiceSink {
  void OnVoicemailDownloadStarted(const Kvq::CStringT& id, const WxHvStatusResult&) override {
    started.push_back(id);
    if (on_started) on_started();
  }
  std::function<void()> on_started;
  void OnVoicemailDownloadFinished(const Kvq::CStringT& id, const WxHvTextResult&) override {
    finished.push_back(id);
  }
  std::vector<Kvq::CStringT> started, finished;
};

class EscrowBridge : public testing::Test {
 protected:
  EscrowBridge() { Kvq::SetHostPlatform(&platform); }
  ~EscrowBridge() override { Kvq::SetHostPlatform(nullptr); }

  test::HostPlatform platform;
};

TEST_F(EscrowBridge, ADownloadRemovedWhileItsSessionOpensHasItClosedOnceItIsAnswered) {
  PhoneHost host;
  ProviderSlot provider;
  provider.Set(&host);
  const auto service = std::make_shared<HeldEscrowService>();
  auto bridge = WxHvEscrowService::Create(service, nullptr, provider);
  ASSERT_NE(bridge, nullptr);
  DownloadSink sink;
  bridge->AddSink(&sink);

  host.phone_system.Publish("url", "ciphertext");
  pbx::PBXEscrowEncryptedEx list;
  list.set_type("VOICEMAIL_DOWNLOAD");
  pbx::PBXVoiceMailEx& voicemail = *list.add_voicemails();
  voicemail.set_partneruserid("bob");
  voicemail.set_encryptmetainfo("manifest");
  voicemail.add_attachments()->set_uri("url");
  service->app->VoicemailDiscovery("discovery", base64::encode_standard(list.SerializeAsString()));
  test::PumpUntil(
      [&] {
        host.phone_system.Pump();
        return service->held.has_value();
      },
      "the session to be opening");
  ASSERT_EQ(sink.started.size(), 1);
  ASSERT_EQ(service->held->requests.size(), 1);
  const std::string session_id = service->held->requests[0].session_id;

  EXPECT_TRUE(bridge->RemoveVoicemailDownload(sink.started[0]));
  EXPECT_THAT(service->closed, testing::IsEmpty()) << "the library has not given it out yet";
  EXPECT_TRUE(std::filesystem::is_empty(platform.downloads));

  service->app->OnVoicemailOpenDecryptionSessionBatch(
      service->held->request_id,
      std::vector{OpenDecryptionSessionResponse{.session_id = session_id}});
  test::PumpPending();
  bridge.reset();
  EXPECT_THAT(service->closed, testing::ElementsAre(session_id));
  EXPECT_THAT(sink.finished, testing::IsEmpty()) << "the host removed it itself";
}

// A host that lists the same voicemails for playback again and again, for as long as it runs, keeps
// one play task for each; playback still takes the first one listed.
TEST_F(EscrowBridge, APlaybackListDiscoveredAgainAddsNoTasks) {
  PhoneHost host;
  ProviderSlot provider;
  provider.Set(&host);
  const auto service = std::make_shared<HeldEscrowService>();
  auto bridge = WxHvEscrowService::Create(service, nullptr, provider);
  ASSERT_NE(bridge, nullptr);
  PlaybackSink sink;
  bridge->AddSink(&sink);
  const auto discover = [&](const std::vector<std::pair<std::string, std::string>>& listed) {
    pbx::PBXEscrowEncryptedEx list;
    list.set_type("VOICEMAIL_PLAY");
    for (const auto& [id, url] : listed) {
      pbx::PBXVoiceMailEx& voicemail = *list.add_voicemails();
      voicemail.set_id(id);
      voicemail.add_attachments()->set_playuri(url);
      host.phone_system.Publish(url, "audio");
    }
    service->app->VoicemailDiscovery("discovery",
                                     base64::encode_standard(list.SerializeAsString()));
  };
  const auto play = [&](const std::string& request, const std::string& id) {
    sink.ready.clear();
    if (!bridge->StartVoicemailPlayback(request, id)) return std::string("refused");
    host.phone_system.Pump();
    test::PumpPending();
    return sink.ready.size() == 1 && sink.ready[0].first == request ? sink.ready[0].second
                                                                    : std::string("no answer");
  };

  for (int i = 0; i < 1000; ++i) discover({{"a", "first-a"}, {"b", "first-b"}});
  discover({{"b", "later-b"}, {"c", "first-c"}});
  EXPECT_EQ(bridge->PlayTasks(), 3);
  EXPECT_EQ(play("1", "b"), "stream of first-b");
  EXPECT_EQ(play("2", "c"), "stream of first-c");
  EXPECT_EQ(play("3", "b"), "stream of first-b") << "a task played again answers its new request";
  EXPECT_EQ(play("4", "d"), "refused");
}

// A host that clears the downloads while a discovery is being started, from inside the report of
// its first download, wants none of the rest.
TEST_F(EscrowBridge, ClearingInsideADiscoveryStartsNoMoreOfIt) {
  PhoneHost host;
  ProviderSlot provider;
  provider.Set(&host);
  const auto service = std::make_shared<HeldEscrowService>();
  auto bridge = WxHvEscrowService::Create(service, nullptr, provider);
  ASSERT_NE(bridge, nullptr);
  DownloadSink sink;
  sink.on_started = [&] {
    if (sink.started.size() == 1) EXPECT_TRUE(bridge->ClearVoicemailDownloads());
  };
  bridge->AddSink(&sink);

  host.phone_system.Publish("url", "ciphertext");
  pbx::PBXEscrowEncryptedEx list;
  list.set_type("VOICEMAIL_DOWNLOAD");
  for (int i = 0; i < 3; ++i) {
    pbx::PBXVoiceMailEx& voicemail = *list.add_voicemails();
    voicemail.set_partneruserid("bob");
    voicemail.set_encryptmetainfo("manifest");
    voicemail.add_attachments()->set_uri("url");
  }
  service->app->VoicemailDiscovery("discovery", base64::encode_standard(list.SerializeAsString()));
  for (int i = 0; i < 10; ++i) host.phone_system.Pump();
  test::PumpPending();
  EXPECT_EQ(sink.started.size(), 1);
  EXPECT_FALSE(service->held.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(platform.downloads));
}

// A download that ends while the host has no phone system leaves the voicemails after it waiting;
// the next discovery starts them before its own.
TEST_F(EscrowBridge, VoicemailsLeftWaitingStartWithTheNextDiscovery) {
  PhoneHost host;
  ProviderSlot provider;
  provider.Set(&host);
  const auto service = std::make_shared<HeldEscrowService>();
  auto bridge = WxHvEscrowService::Create(service, nullptr, provider);
  ASSERT_NE(bridge, nullptr);
  DownloadSink sink;
  bridge->AddSink(&sink);
  const auto discover = [&](size_t count) {
    pbx::PBXEscrowEncryptedEx list;
    list.set_type("VOICEMAIL_DOWNLOAD");
    for (size_t i = 0; i < count; ++i) {
      pbx::PBXVoiceMailEx& voicemail = *list.add_voicemails();
      voicemail.set_partneruserid("bob");
      voicemail.set_encryptmetainfo("manifest");
      voicemail.add_attachments()->set_uri("url");
    }
    service->app->VoicemailDiscovery("discovery",
                                     base64::encode_standard(list.SerializeAsString()));
  };
  const size_t running = VoicemailDownloader::kMaxRunning;

  discover(running + 1);
  ASSERT_EQ(sink.started.size(), running);
  host.has_phone_system = false;
  EXPECT_TRUE(bridge->RemoveVoicemailDownload(sink.started[0]));
  EXPECT_EQ(sink.started.size(), running);

  host.has_phone_system = true;
  discover(1);
  EXPECT_EQ(sink.started.size(), running + 1) << "the one that waited, and the new one waits";
  EXPECT_TRUE(bridge->RemoveVoicemailDownload(sink.started[1]));
  EXPECT_EQ(sink.started.size(), running + 2);
}

}  // namespace
}  // namespace WxJqHvCryptoNS
