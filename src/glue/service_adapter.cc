/*
 * Turns the host's calls, made with host strings and structs, into calls on the library's service,
 * and hands out the mail, voicemail and escrow bridges that work on that same service. InitService
 * creates the service and registers this object with it, and most calls then reach it through
 * withFacade. UninitService takes the service and its bridges out of the members before ending
 * them, because the host may call back in meanwhile. The host therefore starts the service first,
 * and pointers to bridges do not outlast the run they came from.
 */
#include "glue/service_adapter.h"

#include <gsl/util>
#include <utility>

#include "core/exceptions.h"
#include "glue/bridges/escrow_bridge.h"
#include "glue/bridges/mail_bridge.h"
#include "glue/bridges/voicemail_bridge.h"
#include "glue/conversions.h"
#include "service/service.h"

namespace WxJqHvCryptoNS {

using namespace orvane;
using DeviceIds = std::vector<OVDeviceID>;

// Converts the ids before the service is involved. One bad id drops the whole call without an
// answer, since a shorter list would leave a device unrevoked that the host meant to revoke.
template <typename Call>
void WxHvService::withFacadeAndDevices(const HostStrings& ids, const Call& call) {
  const auto devices = DeviceIdsFromHost(ids);
  if (devices.IsError()) return;
  // The callables here and below capture by reference, so withFacade has to run them before it
  // returns.
  withFacade([&](IService& service) { call(service, devices.GetResult()); });
}

// For the operations that the library refuses by throwing, which must not reach the host.
template <typename Call, typename Answer>
void WxHvService::answerIfRefused(const Kvq::CStringT& request, const char* operation,
                                  const Call& call, Answer answer) {
  // Converted once and up front, because both the call and a possible answer need the id.
  const std::string id = FromHostString(request);
  withFacade([&](IService& service) {
    // A throw becomes a Status, and the refusal then goes out through the given On... method,
    // inside the host's own call. When nothing was thrown, no answer is sent from here.
    const Status issued = invokeWithErrorCapture(operation, call, service, id);
    if (issued.IsError()) (this->*answer)(id, issued.GetError());
  });
}

WxHvService::WxHvService() = default;

WxHvService::~WxHvService() { endForGood(); }

void WxHvService::endForGood() {
  // Set before the end, whose callbacks may reach InitService: a service started then would hold
  // pointers to an object that is being destroyed.
  ended_for_good_ = true;
  UninitService();
}

void WxHvService::InitService(IWxHvServiceSink* sink) {
  if (ended_for_good_) {
    OnOrvaneLog("InitService called while the module object is being destroyed", LogLevel::kError);
    return;
  }
  // Comes before the check for a running service, so a second call while it runs adds its sink and
  // leaves the service as it is.
  AddSink(sink);
  if (facade_) return;
  runner_ = std::make_unique<WxHvThreadFunctionRunner>();
  // A sink may call UninitService from inside Init, which lets go of `facade_`: the Service lives
  // until its Init returns, and ends there what it built.
  const std::shared_ptr<IService> facade = CreateOvServiceShared();
  // Stored before Init, so that a callback from inside Init finds the service, and UninitService
  // has something to take away. The three arguments are this object in three roles, so it has to
  // outlive the service's use of it.
  facade_ = facade;
  facade->Init(this, this, this);
}

// The ends below call the host's sinks, which may ask for a bridge or start the service again. So
// all that this call ends is taken first: no bridge is made on the Service that is ending, and a
// service started meanwhile survives.
void WxHvService::UninitService() {
  // A session's thread, inside ReadCiphertext, would free the bridge that it is calling and the
  // Service with the session itself.
  if (RefusesToEndHere()) return;
  cached_identity_.reset();
  // Cleared before anything is ended: a sink added by a restart during the steps below would
  // otherwise be wiped along with the old ones.
  sinks_.Clear();
  // With the member null, an InitService from a callback makes a new service and does not return
  // early, and a nested UninitService finds nothing to end twice.
  const std::shared_ptr<IService> facade = std::exchange(facade_, nullptr);
  std::unique_ptr<WxHvWmailCrypto> mail = std::move(mail_);
  std::unique_ptr<WxHvVoicemailCrypto> voicemail = std::move(voicemail_);
  // It may outlive this call, if one of its own callbacks has led here.
  const std::shared_ptr<WxHvEscrowService> escrow = std::exchange(escrow_, nullptr);
  std::shared_ptr<IEscrowService> escrow_service = std::exchange(escrow_service_, nullptr);

  // The bridges go before the service that they were made from, and the escrow service goes after
  // the bridge that uses it has been shut down.
  mail.reset();
  voicemail.reset();
  if (escrow) escrow->Shutdown();
  escrow_service.reset();
  // A count and not a flag, because ends can nest: if a callback restarts the service and ends
  // that run too, it goes 1, 2, 1, 0, and a flag would be cleared while the outer end is still at
  // work. The guard lowers it even if Uninit throws.
  if (facade) {
    // Its last answers, code 3 and all, belong to the run that the host has ended.
    ++ending_runs_;
    const auto done = gsl::finally([this] { --ending_runs_; });
    facade->Uninit();
  }
  // Unless a sink has started the service again, which has made them anew.
  if (!facade_) {
    runner_.reset();
    init_callback_ = nullptr;
  }
}

// The cast gives null for a null facade, so without a service, or with another kind of IService,
// nothing is refused and UninitService goes on.
bool WxHvService::RefusesToEndHere() const {
  const auto* service = dynamic_cast<const Service*>(facade_.get());
  return service != nullptr && service->RefusesToEndHere();
}

void WxHvService::InitUserPersistentAuth(const WxHvInitUserPersistentAuthInfo& info) {
  withFacade([&](IService& service) {
    service.InitUserPersistentAuth(UserID(FromHostString(info.user_id)),
                                   FromHostString(info.hardware_id),
                                   FromHostString(info.access_token),
                                   FromHostString(info.keyserver_address), OptionsFromHost(info));
  });
}

// The size decides the length, so the data may hold zero bytes and need not end in one. The string
// is a copy of the host's buffer.
void WxHvService::IncomingIPCMessage(const uint64_t& id, const char* data, uint64_t size) {
  withFacade([&](IService& service) { service.IncomingIPCMessage(id, std::string(data, size)); });
}

void WxHvService::WebServiceResponse(const Kvq::CStringT& response) {
  withFacade([&](IService& service) { service.WebServiceResponse(FromHostString(response)); });
}

void WxHvService::UpdateAccessToken(const Kvq::CStringT& access_token) {
  withFacade([&](IService& service) { service.UpdateAccessToken(FromHostString(access_token)); });
}

void WxHvService::DeviceIsProvisioned(const Kvq::CStringT& request) {
  withFacade([&](IService& service) { service.DeviceIsProvisioned(FromHostString(request)); });
}

void WxHvService::GetProvisioningIdentityChanges(const Kvq::CStringT& request) {
  // __func__ passes the name of the operation on for the error, and the last argument is the
  // method that would carry an ordinary answer, so the host hears of a refusal in the usual place.
  answerIfRefused(request, __func__, std::mem_fn(&IService::GetProvisioningIdentityChanges),
                  &WxHvService::OnGetProvisioningIdentityChanges);
}

void WxHvService::ProvisioningReviewIdentityChanges(const Kvq::CStringT& request,
                                                    const Kvq::CStringT& device_name,
                                                    const uint64_t& seqno,
                                                    const HostStrings& to_revoke,
                                                    bool acknowledge_access_loss) {
  // Checked outside answerIfRefused, so a bad id ends the call without an answer, as in
  // withFacadeAndDevices, while a refusal by the library does get one.
  const auto devices = DeviceIdsFromHost(to_revoke);
  if (devices.IsError()) return;
  const auto review = [&](IService& service, const std::string& id) {
    service.ProvisioningReviewIdentityChanges(id, {.name = FromHostString(device_name)}, seqno,
                                              devices.GetResult(), acknowledge_access_loss);
  };
  answerIfRefused(request, __func__, review, &WxHvService::OnProvisioningReviewIdentityChanges);
}

void WxHvService::GetIdentityChanges(const Kvq::CStringT& request) {
  answerIfRefused(request, __func__, std::mem_fn(&IService::GetIdentityChanges),
                  &WxHvService::OnGetIdentityChanges);
}

void WxHvService::ReviewIdentityChanges(const Kvq::CStringT& request, const uint64_t& seqno,
                                        const HostStrings& to_revoke,
                                        bool acknowledge_access_loss) {
  const auto devices = DeviceIdsFromHost(to_revoke);
  if (devices.IsError()) return;
  const auto review = [&](IService& service, const std::string& id) {
    service.ReviewIdentityChanges(id, seqno, devices.GetResult(), acknowledge_access_loss);
  };
  answerIfRefused(request, __func__, review, &WxHvService::OnReviewIdentityChanges);
}

void WxHvService::EnsureDeviceIsProvisioned(const Kvq::CStringT& request) {
  withFacade(
      [&](IService& service) { service.EnsureDeviceIsProvisioned(FromHostString(request)); });
}

void WxHvService::ProvisionFirstDevice(const Kvq::CStringT& request) {
  withFacade([&](IService& service) {
    ReviewedIdentity reviewed;
    // Takes the cached identity out, so it counts for one attempt. If it had an escrow consent
    // pending, going on to provision is passed on as consent to that admin at the seqno that was
    // shown. Without one, or on a second call with nothing cached since, the service gets a
    // default review without consent.
    const auto shown = std::exchange(cached_identity_, std::nullopt);
    if (shown && shown->pending_escrow_consent) {
      reviewed = {
          .seqno = shown->seqno, .escrow_consent = true, .escrow_admin = shown->escrow_admin};
    }
    service.ProvisionFirstDevice(FromHostString(request), reviewed);
  });
}

void WxHvService::GetIdentityAndDevices(const Kvq::CStringT& request) {
  withFacade([&](IService& service) { service.GetIdentityAndDevices(FromHostString(request)); });
}

void WxHvService::NotifySinks() {
  sinks_.Relay([](IWxHvServiceSink& sink) { sink.OnNotifySinks(); });
}

void WxHvService::ReviewIdentityAndDevices(const Kvq::CStringT& request, const uint64_t& seqno,
                                           const HostStrings& to_revoke,
                                           bool acknowledge_access_loss) {
  // Fills the first three fields and leaves those about escrow at their defaults, so a host that
  // wants to consent to escrow has to use the overload below.
  ReviewIdentityAndDevices(request, {seqno, to_revoke, acknowledge_access_loss});
}

void WxHvService::ReviewIdentityAndDevices(const Kvq::CStringT& request,
                                           const WxHvReviewedIdentity& reviewed) {
  withFacadeAndDevices(reviewed.to_revoke, [&](IService& service, const DeviceIds& to_revoke) {
    service.ReviewIdentityAndDevices(FromHostString(request),
                                     {.seqno = reviewed.seqno,
                                      .to_revoke = to_revoke,
                                      .acknowledge_access_loss = reviewed.acknowledge_access_loss,
                                      .escrow_consent = reviewed.escrow_consent,
                                      .escrow_admin = EscrowAdminFromHost(reviewed.escrow_admin)});
  });
}

void WxHvService::GenerateBackupKey(const Kvq::CStringT& request) {
  withFacade([&](IService& service) { service.GenerateBackupKey(FromHostString(request)); });
}

void WxHvService::ApproveFromBackupKey(const Kvq::CStringT& request,
                                       const Kvq::CStringT& backup_key, const uint64_t& seqno,
                                       const HostStrings& to_revoke, bool acknowledge_access_loss) {
  withFacadeAndDevices(to_revoke, [&](IService& service, const DeviceIds& devices) {
    service.ApproveFromBackupKey(FromHostString(request), FromHostString(backup_key), seqno,
                                 devices, acknowledge_access_loss);
  });
}

void WxHvService::GetDevicesToReviewForBackupKey(const Kvq::CStringT& request,
                                                 const Kvq::CStringT& backup_key) {
  withFacade([&](IService& service) {
    service.GetDevicesToReviewForBackupKey(FromHostString(request), FromHostString(backup_key));
  });
}

void WxHvService::RevokeDevice(const Kvq::CStringT& request, const HostStrings& devices,
                               const uint64_t& seqno, bool acknowledge_access_loss) {
  withFacadeAndDevices(devices, [&](IService& service, const DeviceIds& ids) {
    service.RevokeDevice(FromHostString(request), ids, seqno, acknowledge_access_loss);
  });
}

void WxHvService::OnWPNSConnect() { withFacade(std::mem_fn(&IService::OnWPNSConnect)); }

void WxHvService::OnWPNSDisconnect() { withFacade(std::mem_fn(&IService::OnWPNSDisconnect)); }

void WxHvService::OnWPNSPushData(const Kvq::CStringT& data) {
  withFacade([&](IService& service) { service.OnWPNSPushData(FromHostString(data)); });
}

// Returns the same bridge until it is released, the service ends, or it is found detached and
// replaced. The object stays owned here, so the host must drop its pointer in each of those cases.
IWxHvWmailCrypto* WxHvService::GetWmailCrypto() {
  if (!facade_) return nullptr;
  if (!mail_ || mail_->IsDetached()) {
    mail_ = std::make_unique<WxHvWmailCrypto>(facade_->CreateWmailShared());
  }
  return mail_.get();
}

// Ends the bridge alone: the service keeps running, and the next GetWmailCrypto makes a new one.
// The host may call this from inside one of the bridge's own answers.
void WxHvService::ReleaseWmailCrypto() { mail_.reset(); }

// Unlike the mail bridge, this one is neither checked for being detached nor released by itself.
// Once made, it stays until the service ends.
IWxHvVoicemailCrypto* WxHvService::GetVoicemailCrypto() {
  if (!facade_) return nullptr;
  if (!voicemail_) {
    voicemail_ = std::make_unique<WxHvVoicemailCrypto>(facade_->CreateVoicemailShared());
  }
  return voicemail_.get();
}

IWxHvEscrowService* WxHvService::GetEscrowService() {
  if (!escrow_) {
    withFacade([&](IService& service) {
      // The service keeps every escrow service that it hands out until it ends, so one whose Init
      // was refused, before the sign-in say, is the one to try again.
      if (!escrow_service_) escrow_service_ = service.CreateEscrowServiceShared();
      // The result may be null, and escrow_ then stays null, so the next call tries again with the
      // same escrow_service_. Once a bridge is there, it is returned without another try.
      escrow_ = WxHvEscrowService::Create(escrow_service_, this, provider_);
    });
  }
  return escrow_.get();
}

// Works on the store that it is given and needs no running service. An error also gives false, so
// false means that no key was found or that the lookup failed.
bool WxHvService::UserHasDeviceKey(const std::string& user_id, const std::string& keyserver_address,
                                   ISecretStore* store) {
  const auto found = orvane::UserHasDeviceKey(UserID(user_id), store, nullptr, keyserver_address);
  return !found.IsError() && found.GetResult();
}

}  // namespace WxJqHvCryptoNS
