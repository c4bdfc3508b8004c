#include "glue/bridges/escrow_bridge.h"

#include <json/reader.h>

#include <utility>

#include "glue/conversions.h"

namespace WxJqHvCryptoNS {

using namespace orvane;

namespace {

// What does not parse is the escrow service's to refuse.
bool AsksForDelegation(const std::string& json) {
  const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  Json::Value input;
  try {
    if (!reader->parse(json.data(), json.data() + json.size(), &input, nullptr)) return false;
  } catch (const Json::Exception&) {
    return false;  // Nested too deeply.
  }
  return input.isObject() && input["escrow_action"] == "grant-delegation-access";
}

InitUserPersistentAuthOptions OptionsOf(TVX_webservice::IWebServiceProvider* provider) {
  if (provider == nullptr) return {};
  const WxHvEscrowUserInfo user = provider->GetCurrentUser();
  InitUserPersistentAuthOptions options = OptionsFromHost(user);
  options.escrow_service_account_id = FromHostString(user.escrow_service_account_id);
  options.escrow_service_email = provider->GetAccountEmail().value_or("").bytes();
  return options;
}

}  // namespace

std::shared_ptr<WxHvEscrowService> WxHvEscrowService::Create(
    const std::shared_ptr<IEscrowService>& service, ISecretStore* secret_store,
    const ProviderSlot& provider) {
  if (!service) return nullptr;
  const std::shared_ptr<WxHvEscrowService> bridge(new WxHvEscrowService(service, provider));
  bridge->link_.owner = bridge;
  if (auto* web_service = provider.GetWebService()) web_service->RegisterSink(&bridge->web_sink_);
  return service->Init(bridge.get(), secret_store, nullptr).IsError() ? nullptr : bridge;
}

WxHvEscrowService::WxHvEscrowService(std::shared_ptr<IEscrowService> service,
                                     const ProviderSlot& provider)
    : link_(std::move(service), provider) {}

WxHvEscrowService::~WxHvEscrowService() { Shutdown(); }

void WxHvEscrowService::Shutdown() {
  if (const auto service = link_.ReleaseService()) service->Uninit();
  delegation_keys_.clear();
  pending_opens_.clear();
  downloader_.Shutdown();
  link_.main_runner->Stop();
  pending_web_input_.clear();
  if (auto* web_service = link_.provider.GetWebService()) web_service->UnregisterSink(&web_sink_);
  if (auto* pbx = link_.provider.GetPBXWebService()) pbx->UnregisterSink(&pbx_sink_);
}

bool WxHvEscrowService::OnReadCiphertext(const Kvq::CStringT& session_id,
                                         const Kvq::CStringT& call_id, int32_t success,
                                         const std::string& ciphertext) {
  const auto self = hold();
  SessionBridge::OnReadCiphertext(session_id, call_id, success, ciphertext);
  return link_.service() != nullptr;
}

void WxHvEscrowService::InitUserPersistentAuth() {
  if (const auto service = link_.service()) {
    service->InitUserPersistentAuth(OptionsOf(link_.provider.Get()));
  }
}

bool WxHvEscrowService::InitUserPersistentAuthComplete() {
  const auto service = link_.service();
  return service && service->InitUserPersistentAuthComplete();
}

void WxHvEscrowService::DeviceIsProvisionedAndApproved(const Kvq::CStringT& request) {
  const auto self = hold();
  if (const auto service = link_.service()) {
    service->DeviceIsProvisionedAndApproved(FromHostString(request));
  }
  link_.Tell(&Sink::OnDeviceCheckRequested, request);
}

void WxHvEscrowService::EnsureDeviceIsProvisioned(const Kvq::CStringT& request) {
  if (const auto service = link_.service())
    service->EnsureDeviceIsProvisioned(FromHostString(request));
}

void WxHvEscrowService::WebInput(const Kvq::CStringT& request, const std::string& json) {
  const auto service = link_.service();
  if (!service) return;
  if (AsksForDelegation(json)) delegation_keys_.insert(request.bytes());
  service->WebInput(request.bytes(), json);
}

void WxHvEscrowService::OnDisplayConsentPrompt(const Kvq::CStringT& request,
                                               const Kvq::CStringT& prompt_request,
                                               const WxHvEscrowUIData& ui_data) {
  const auto service = link_.service();
  if (!service) return;

  const std::string request_id = FromHostString(request);
  if (delegation_keys_.erase(prompt_request.bytes()) > 0) delegation_keys_.insert(request_id);

  const auto to_revoke = DeviceIdsFromHost(ui_data.to_revoke);
  if (to_revoke.IsError()) return DisplayConsentPrompt(request_id, to_revoke.GetError());
  service->OnDisplayConsentPrompt(request_id, prompt_request.bytes(),
                                  {to_revoke.GetResult(), FromHostString(ui_data.backup_key_text)});
}

void WxHvEscrowService::GenerateBackupKey(const Kvq::CStringT& request) {
  if (const auto service = link_.service()) service->GenerateBackupKey(FromHostString(request));
}

void WxHvEscrowService::OpenVoicemailDecryptionSessionBatch(
    const Kvq::CStringT& request, const Kvq::CStringT& escrowee_user_id,
    const std::vector<WxHvVoicemailOpenRequest>& requests) {
  const auto service = link_.service();
  if (!service) return;

  const std::string request_id = FromHostString(request);
  auto& pending = pending_opens_[request_id];
  std::vector<voicemail::OpenDecryptionSessionRequest> converted;
  for (const WxHvVoicemailOpenRequest& open : requests) {
    converted.push_back({FromHostString(open.session_id), open.manifest.bytes()});
    pending.try_emplace(converted.back().session_id, open);
  }
  service->OpenVoicemailDecryptionSessionBatch(request_id, UserID(escrowee_user_id.bytes()),
                                               converted);
}

void WxHvEscrowService::OpenEmailDecrypterSessionBatch(
    const Kvq::CStringT& request, const Kvq::CStringT& escrowee_address,
    const std::vector<wmail::OpenDecryptionSessionRequest>& requests,
    const wmail::DecryptOptions& options) {
  if (const auto service = link_.service()) {
    service->OpenEmailDecrypterSessionBatch(FromHostString(request),
                                            FromHostString(escrowee_address), requests, options);
  }
}

bool WxHvEscrowService::DecryptAndVerifyByIndex(uint64_t session_id, int32_t index,
                                                const std::string& ciphertext,
                                                Kvq::CStringT& plaintext) {
  const auto service = link_.service();
  if (!service) return false;
  auto result = service->DecryptAndVerifyByIndex(session_id, index, ciphertext);
  if (result.IsError()) return false;
  plaintext = std::move(result).GetResult();
  return true;
}

// Closing a session may have the library answer at once.
bool WxHvEscrowService::ClearVoicemailDownloads() {
  const auto self = hold();
  downloader_.Clear();
  return true;
}

bool WxHvEscrowService::RemoveVoicemailDownload(const Kvq::CStringT& download_id) {
  const auto self = hold();
  downloader_.Remove(download_id);
  return true;
}

void WxHvEscrowService::ITVXWebServiceSinkProxy::OnWebServiceResponse(const std::string& response) {
  if (const auto service = link_.service()) service->WebServiceResponse(response);
}

void WxHvEscrowService::VmDownloadProxy::OnRequestDoneForDownloadFileByUrl(
    const Kvq::CStringT& request_id, const Kvq::CStringT& file_path, int32_t result_code) {
  bridge_.link_.PostToMain([&downloader = bridge_.downloader_, request_id, file_path, result_code] {
    downloader.OnDownloaded(request_id, file_path, result_code);
  });
}

void WxHvEscrowService::VmDownloadProxy::OnRequestDoneForPlayback(const Kvq::CStringT& request_id,
                                                                  const Kvq::CStringT& text,
                                                                  int32_t result_code) {
  const auto deliver = [&player = bridge_.player_, request_id, text, result_code] {
    player.OnFetched(request_id, text, result_code);
  };
  // Playback needs no escrow service, and goes on after a logout has stopped the runner.
  if (!bridge_.link_.PostToMain(deliver)) deliver();
}

}  // namespace WxJqHvCryptoNS
