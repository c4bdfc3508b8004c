// Push notices from the host, and the inbox's events that only the Service passes on to it.

#include "core/exceptions.h"
#include "escrow/escrow_service.h"
#include "host/manager.h"
#include "host/service_tasks.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "net/wpns_push.h"
#include "service/service.h"
#include "session/push_topics.h"

namespace orvane {
namespace {

constexpr char kDelegateBoxCacheEvent[] = "delegate_box_cache";

// For a worker: it waits for a lookup that is under way.
void ClearDelegateBoxes(const GlobalContext& gctx) {
  if (!gctx.HasEmailKeyFinder()) return;
  dynamic_cast<wmail::SigchainEmailKeyFinder&>(*gctx.GetEmailKeyFinder()).ClearDelegateBoxCache();
}

}  // namespace

void Service::OnWPNSPushData(const std::string& data) {
  if (!isInitedAndAuthed()) return;
  const ContextPtr ctx = mainThreadCtx();
  try {
    WPNSPush push;
    push.ParseJSON(data);
    if (push_topics::IsUpdate(push.name)) {
      triggerMerkleRefresh(ctx);
      // The escrow administrator is another user, but of the same account. Of the escrow services
      // handed out, the one that is signed in takes it, wherever it stands in the list; the others
      // drop it.
      if (push.name != push_topics::kSelfUpdate) {
        std::vector<std::shared_ptr<EscrowService>> escrow_services;
        {
          const std::lock_guard lock(handed_out_mutex_);
          escrow_services = escrow_services_;
        }
        for (const auto& escrow : escrow_services) escrow->OnWPNSPushData(data);
      }
    } else if (push.name == push_topics::kCacheBust && push.event == kDelegateBoxCacheEvent) {
      GetWorkerPool(ctx)->PushTask(ctx, [this](const ContextPtr&) { ClearDelegateBoxes(*GCtx()); });
    }
  } catch (...) {
    OV_LOG_ERROR(ctx, ExceptionToErrorDesc(__func__, std::current_exception()).printf());
  }
}

// Declined unless signed in: the inbox tells them again at the next sign-in.
bool Service::OnSigchainIdentityOrDeviceChanged(const ContextPtr& ctx, uint64_t /*seqno*/) {
  if (!isInitedAndAuthed()) return false;
  GetManager()->PushNewTask<OnIdentityOrDeviceChangedTask>(cloneForOwnHost(ctx));
  return true;
}

bool Service::OnSigchainInboxFingerprintChanged(const ContextPtr& ctx, uint64_t /*seqno*/,
                                                const std::string& fingerprint, int64_t ctime,
                                                FingerprintChangedInfo::Reason reason) {
  if (!isInitedAndAuthed()) return false;
  GetManager()->PushNewTask<NotifyFingerprintChangedTask>(
      cloneForOwnHost(ctx), FingerprintChangedInfo(fingerprint, ctime, reason));
  return true;
}

}  // namespace orvane
