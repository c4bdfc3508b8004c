#include "host/task_input.h"

#include "core/exceptions.h"
#include "orvane/voicemail.h"

namespace orvane {
namespace {

template <typename T>
T* Require(T* member, const char* code) {
  if (member == nullptr) {
    throw ClientException(
        ErrorCode::kGeneric,
        StrCat("attempt to access a nullptr member in task input, member name: ", code));
  }
  return member;
}

}  // namespace

IWexaApp* TaskInput::GetWexaApp() const { return Require(meeting_app, "wa"); }
ManagerSecretStoreWrapper* TaskInput::GetSecretStore() const { return Require(secret_store, "ss"); }
IMemoryStore* TaskInput::GetMemoryStore() const { return Require(memory_store, "ms"); }
ShutdownMeetings* TaskInput::GetShutdownMeetings() const {
  return Require(shutdown_meetings, "shutdown_meetings");
}
IWexaPhoneApp* TaskInput::GetPhoneApp() const { return Require(phone_app, "wpa"); }
ManagerDedicatedSecretStoreWrapper* TaskInput::GetDedicatedSecretStore() const {
  return Require(dedicated_store, "dss");
}
IWexaAppService* TaskInput::GetWexaAppService() const { return Require(service_app, "was"); }
IWexaAppEscrowService* TaskInput::GetWexaAppEscrowService() const {
  return Require(escrow_app, "wes");
}
wmail::IWmailApp* TaskInput::GetWmailApp() const { return Require(wmail_app, "wma"); }
voicemail::IVoicemailApp* TaskInput::GetVoicemailApp() const {
  return Require(voicemail_app, "wva");
}
IAppCommon* TaskInput::GetAppCommon() const { return Require(app_common, "app"); }
IAppIPC* TaskInput::GetAppIPC() const { return Require(app_ipc, "ipc"); }

template <>
IAppCommon* TaskInput::Get() const {
  return GetAppCommon();
}
template <>
IWexaApp* TaskInput::Get() const {
  return GetWexaApp();
}
template <>
IWexaAppService* TaskInput::Get() const {
  return GetWexaAppService();
}
template <>
IWexaAppEscrowService* TaskInput::Get() const {
  return GetWexaAppEscrowService();
}
template <>
wmail::IWmailApp* TaskInput::Get() const {
  return GetWmailApp();
}
template <>
voicemail::IVoicemailApp* TaskInput::Get() const {
  return GetVoicemailApp();
}
template <>
voicemail::IVoicemailDecryptionApp* TaskInput::Get() const {
  return GetVoicemailApp();
}

}  // namespace orvane
