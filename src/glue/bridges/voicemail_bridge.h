#pragma once

#include <memory>
#include <string>

#include "glue/bridges/session_bridge.h"
#include "glue/function_runner.h"
#include "glue/sink_list.h"

namespace WxJqHvCryptoNS {

// Stands between the host's voicemail player and the library's voicemail service.
class WxHvVoicemailCrypto final : public IWxHvVoicemailCrypto,
                                  public orvane::voicemail::IVoicemailApp,
                                  public SessionBridge {
 public:
  // With a null `voicemail` every operation fails.
  explicit WxHvVoicemailCrypto(std::shared_ptr<orvane::voicemail::IVoicemail> voicemail);
  ~WxHvVoicemailCrypto() override;

  // The host's calls.
  bool Init() override;
  bool InitUserPersistentAuth() override;
  bool InitUserPersistentAuthComplete() override;
  void AddSink(IWxHvVoicemailCryptoSink* sink) override { sinks_.Add(sink); }
  void RemoveSink(IWxHvVoicemailCryptoSink* sink) override { sinks_.Remove(sink); }
  void OpenDecryptionSession(const Kvq::CStringT& session_id,
                             const Kvq::CStringT& manifest) override;
  void CanDecrypt(const Kvq::CStringT& request, const HostStrings& manifests) override;

  // The library's calls.
  void OnOrvaneLog(const std::string& line, const orvane::LogLevel& level) override;
  void RunOnMainThread(const std::function<void()>& fn) override { runner_.PostFunction(fn); }
  void OnInitUserPersistentAuthEx(const orvane::UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token,
                                  const std::string& server_address, bool ok,
                                  const std::string& message) override;
  void OnOpenDecryptionSession(const std::string& session_id,
                               const orvane::Status& result) override;
  void OnCanDecrypt(
      const std::string& request,
      const orvane::ErrorOrResult<orvane::voicemail::CanDecryptResponse>& result) override;
  void NotifyDeviceApproved(const orvane::DeviceApprovedInfo& info) override;

 private:
  using Sink = IWxHvVoicemailCryptoSink;

  std::shared_ptr<orvane::voicemail::IVoicemailDecryptionSession> sessions() const override {
    return voicemail_;
  }
  void forEachSessionSink(const std::function<void(SessionSink&)>& visit) const override {
    sinks_.Relay(visit);
  }

  const std::shared_ptr<orvane::voicemail::IVoicemail> voicemail_;
  SinkList<Sink> sinks_;
  bool initialised_ = false;
  WxHvThreadFunctionRunner runner_;
};

}  // namespace WxJqHvCryptoNS
