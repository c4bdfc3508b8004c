// The voicemail service's life cycle, and its registry of sessions.

#include "voicemail/voicemail.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "net/orvaned_client.h"
#include "voicemail/decryption_session.h"
#include "voicemail/sigchain_voicemail_key_finder.h"

namespace orvane::voicemail {

Voicemail::Voicemail()
    : SubService({.source_app = SourceApplication::OV_VOICEMAIL,
                  .handler_type = sigchain_inbox::HandlerType::VOICEMAIL,
                  .log_prefix = "Voicemail",
                  .init_name = "Init",
                  .init_failure_prefix = "Init failed with: ",
                  .late_logger_text = "too late to set logger",
                  .misuse_code = ExtCode::kVoicemailUnexpectedValue}) {}

Voicemail::~Voicemail() = default;

// Works only while no finder is set, and so before setUpUser, which fills in a default.
void Voicemail::setKeyFinder(std::unique_ptr<IKeyFinder>&& finder) {
  if (key_finder_) {
    OV_THROW(kGeneric, kVoicemailUnexpectedValue, "must be called before InitUserPersistentAuth");
  }
  key_finder_ = std::move(finder);
}

Status Voicemail::Init(IVoicemailApp* app) {
  return initialize(app, [app](Manager& manager) { manager.SetVoicemailApp(app); });
}

void Voicemail::Uninit() {
  // A session's thread cannot wait for itself to end, and the session would be freed under it.
  if (const std::optional<std::string> own = SessionOfThisThread()) {
    // Uninit returns nothing, so the refusal shows only in the log, and the service stays up.
    OV_LOG_AS(*this, "Uninit", mainThreadCtx(), kError, RefusedOnSessionThread(*own));
    return;
  }
  uninitialize([](Manager& manager) { manager.SetVoicemailApp(nullptr); });
}

void Voicemail::InitUserPersistentAuth(const InitUserPersistentAuthOptions& options) {
  const ContextPtr ctx = mainThreadCtx();
  const Status outcome = InitUserPersistentAuthSync(ctx, options);
  // Without a host there is nobody to report the outcome to, and it is dropped.
  if (!hasHost(ctx)) return;
  const std::shared_ptr<IOrvanedClient> client = GetOVClient();
  reportAuthentication(ctx, client->GetAccessToken(), client->GetAddress(), outcome);
}

// The user ID and the strings are ignored.
void Voicemail::InitUserPersistentAuth(const UserID&, const std::string&, const std::string&,
                                       const std::string&,
                                       const InitUserPersistentAuthOptions& options) {
  InitUserPersistentAuth(options);
}

// Throws on each call, despite the return type.
ErrorDesc Voicemail::refuseUserNotSignedIn() const {
  OV_THROW_AS("InitUserPersistentAuthSync", kGeneric, kServiceNotAuthenticated,
              kServiceNotSignedIn);
}

void Voicemail::setUpUser(const InitUserPersistentAuthOptions&) {
  if (!key_finder_) key_finder_ = std::make_unique<SigchainVoicemailKeyFinder>(GCtx());
}

// The sessions stay listed as ending until their threads are gone: a host that another thread's
// Uninit keeps waiting inside ReadCiphertext must still be refused an end there.
void Voicemail::onJobsStopped(const ContextPtr& ctx) {
  std::unique_lock lock(sessions_mutex_);
  for (auto& [id, session] : std::exchange(sessions_, {})) ending_.push_back(std::move(session));
  // The copy also holds sessions that an overlapping call has moved here, so this call waits for
  // those too. It keeps them alive while the lock is off.
  const std::vector<SessionPtr> ending = ending_;
  // Shutdown must run without the lock. A session's thread may be in a host callback that calls
  // Uninit, and SessionOfThisThread needs this mutex to refuse that; waiting for the thread with
  // the mutex held would never end.
  lock.unlock();
  for (const SessionPtr& session : ending) session->Shutdown(ctx);
  lock.lock();
  // Removes only what this call has shut down. If another call added s2 while this one waited for
  // s1, s2 stays listed until that call is done with it.
  std::erase_if(ending_, [&](const SessionPtr& session) {
    return std::ranges::find(ending, session) != ending.end();
  });
}

// Only a session that has started is entered, as no other could be closed.
void Voicemail::startSession(const std::string& session_id, const ManifestEntry& entry) {
  // Held from the check to the insertion, so that two calls with one ID cannot both start a
  // session. If Start throws, the map is unchanged and the ID remains free.
  const std::lock_guard lock(sessions_mutex_);
  if (sessions_.contains(session_id)) {
    OV_THROW_AS("operator()", kGeneric, kDuplicateVoicemailSession,
                "Duplicate Session ID: ", session_id);
  }
  const auto session = std::make_shared<DecryptionSession>(GCtx(), session_id, entry,
                                                           DecryptionSession::ProcessCalls());
  session->Start();
  sessions_.emplace(session_id, session);
}

// The caller shares ownership, so the session stays alive even if it is forgotten or moved to
// ending_ meanwhile.
Voicemail::SessionPtr Voicemail::getSession(const std::string& session_id) const {
  const std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) {
    OV_THROW(kGeneric, kVoicemailSessionNotFound, "Can't find decryption session");
  }
  return found->second;
}

// Looks through both lists under one lock. onJobsStopped moves sessions between them under the
// same lock, so none is missed on its way.
std::optional<std::string> Voicemail::SessionOfThisThread() const {
  const std::lock_guard lock(sessions_mutex_);
  for (const auto& [id, session] : sessions_) {
    if (session->IsOwnThread()) return id;
  }
  for (const SessionPtr& session : ending_) {
    if (session->IsOwnThread()) return session->id();
  }
  return std::nullopt;
}

std::string RefusedOnSessionThread(const std::string& own) {
  return StrCat("refused on the thread of decryption session ", own,
                ", which asks the host for ciphertext: call Uninit from another thread");
}

// When a session is closed twice, its id may belong to a new one by the second time.
void Voicemail::forgetSession(const DecryptionSession& session) {
  const std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(session.id());
  // An ID that is no longer listed is ignored, which covers a second close and a session that
  // onJobsStopped has taken over.
  if (found != sessions_.end() && found->second.get() == &session) sessions_.erase(found);
}

}  // namespace orvane::voicemail
