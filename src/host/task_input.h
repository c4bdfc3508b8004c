#pragma once

namespace orvane {

class IAppCommon;
class IAppIPC;
class IMemoryStore;
class IWexaApp;
class IWexaAppEscrowService;
class IWexaAppService;
class IWexaPhoneApp;
class ManagerDedicatedSecretStoreWrapper;
class ManagerSecretStoreWrapper;
class ShutdownMeetings;
namespace voicemail {
class IVoicemailApp;
class IVoicemailDecryptionApp;
}  // namespace voicemail
namespace wmail {
class IWmailApp;
}

// The host objects that one run of a task may call, all borrowed. A getter throws ClientException
// when its entry object has no such host.
struct TaskInput {
  IWexaApp* GetWexaApp() const;
  ManagerSecretStoreWrapper* GetSecretStore() const;
  IMemoryStore* GetMemoryStore() const;
  ShutdownMeetings* GetShutdownMeetings() const;
  IWexaPhoneApp* GetPhoneApp() const;
  ManagerDedicatedSecretStoreWrapper* GetDedicatedSecretStore() const;
  IWexaAppService* GetWexaAppService() const;
  IWexaAppService* GetWexaAppServiceNoCheck() const { return service_app; }
  IWexaAppEscrowService* GetWexaAppEscrowService() const;
  wmail::IWmailApp* GetWmailApp() const;
  voicemail::IVoicemailApp* GetVoicemailApp() const;
  IAppCommon* GetAppCommon() const;
  IAppIPC* GetAppIPC() const;

  // The getter for an interface. IVoicemailDecryptionApp is that of the voicemail host.
  template <typename App>
  App* Get() const;

  IWexaApp* meeting_app = nullptr;
  ManagerSecretStoreWrapper* secret_store = nullptr;
  IMemoryStore* memory_store = nullptr;
  ShutdownMeetings* shutdown_meetings = nullptr;
  IWexaPhoneApp* phone_app = nullptr;
  ManagerDedicatedSecretStoreWrapper* dedicated_store = nullptr;
  IWexaAppService* service_app = nullptr;
  IWexaAppEscrowService* escrow_app = nullptr;
  wmail::IWmailApp* wmail_app = nullptr;
  voicemail::IVoicemailApp* voicemail_app = nullptr;
  // These two belong to the source application of the task's context.
  IAppCommon* app_common = nullptr;
  IAppIPC* app_ipc = nullptr;
};

template <>
IAppCommon* TaskInput::Get() const;
template <>
IWexaApp* TaskInput::Get() const;
template <>
IWexaAppService* TaskInput::Get() const;
template <>
IWexaAppEscrowService* TaskInput::Get() const;
template <>
wmail::IWmailApp* TaskInput::Get() const;
template <>
voicemail::IVoicemailApp* TaskInput::Get() const;
template <>
voicemail::IVoicemailDecryptionApp* TaskInput::Get() const;

}  // namespace orvane
