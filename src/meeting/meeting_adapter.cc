/*
 * Forwards the host's calls on a meeting to the Meeting object, giving each failure a fixed way
 * out. Calls that go through runWithReportErr run with a main-thread context, and their errors are
 * pushed to the host as a task. Calls that go through runWithLogErr log the error and hand the
 * outcome back, so the caller can return it or put a fallback in its place. The caller also picks
 * the context there, which is how the ConfMgr encrypt and decrypt calls can run on other threads.
 * Join and Leave keep the left_ flag in step, and a dropped adapter refuses to join.
 */
#include "meeting/meeting_adapter.h"

#include <utility>

#include "core/exceptions.h"
#include "core/versioned_bytes.h"
#include "host/common_tasks.h"
#include "host/meeting_tasks.h"
#include "idp/idp_manager.h"
#include "meeting/meeting.h"
#include "user/device_key_poster.h"

namespace orvane {
namespace {

constexpr auto kSource = SourceApplication::OV_MEETING;

// An empty muid id stands for "no peer". The nullopt then makes the meeting use the key shared by
// the whole meeting, where a filled-in participant selects the pairwise key.
Meeting::Peer PeerOrNone(const MeetingParticipant& peer) {
  return peer.muid.id.empty() ? std::nullopt : Meeting::Peer(peer);
}

// T is deduced from the outcome alone: type_identity_t keeps the fallback out of deduction.
// Without it, passing nullptr for a pointer result would not compile. The error itself is dropped
// here, so callers pass an outcome that runWithLogErr has already logged.
template <typename T>
T ResultOr(ErrorOrResult<T> outcome, std::type_identity_t<T> fallback) {
  return outcome.IsError() ? fallback : std::move(outcome).GetResult();
}

}  // namespace

// The bases are initialized before the members, so they read `user` and `meeting` before the moves
// below empty those parameters.
MeetingAdapter::MeetingAdapter(std::shared_ptr<MeetingUser> user, std::shared_ptr<Meeting> meeting)
    : Contextified(user->gctx()),
      LabelingLogger(GetLog(), "MeetingAdapter", meeting->GetMeetingDesc().printf_short() + ")"),
      user_(std::move(user)),
      meeting_(std::move(meeting)) {}

bool MeetingAdapter::isOnMainThread() const {
  return GetManager()->GetMainThreadRunner()->OnSameThread();
}

// A call from the wrong thread is logged but still gets its context, so the check by itself stops
// nothing.
ContextPtr MeetingAdapter::mainThreadCtx() const {
  ContextPtr ctx = user_->provider()->MainCtxAllowNoDeviceKey(kSource);
  if (!isOnMainThread()) OV_LOG_ERROR(ctx, "mainThreadCtx not called from actual main thread");
  return ctx;
}

ContextPtr MeetingAdapter::anyThreadCtx() const {
  return user_->provider()->AnyCtxAllowNoDeviceKey(kSource);
}

// The choice is made anew on each call. A media thread gets a worker context, and so does not set
// off the error log in mainThreadCtx.
ContextPtr MeetingAdapter::deriveThreadCtx() const {
  return isOnMainThread() ? mainThreadCtx() : user_->provider()->WorkerCtxAllowNoDeviceKey(kSource);
}

// Being noexcept, this would end the process if a throw got out, hence the catch-all. The push
// comes first, so when it throws the log line is skipped too.
void MeetingAdapter::reportErr(const ContextPtr& ctx, const ErrorDesc& error) const noexcept {
  try {
    GetManager()->PushNewTask<OnOrvaneErrorTask>(ctx, error);
    OV_LOG_ERROR(ctx, error.printf());
  } catch (...) {  // NOLINT(bugprone-empty-catch): see below
    // After Uninit there is nobody to tell.
  }
}

// The context is made outside the captured body because reportErr needs it after the body has
// failed. The caller gets no sign of the failure, so code after this call runs either way.
void MeetingAdapter::runWithReportErr(const char* operation, const ContextFunction& body) const {
  const ContextPtr ctx = mainThreadCtx();
  const Status outcome = invokeWithErrorCapture(operation, body, ctx);
  if (outcome.IsError()) reportErr(ctx, outcome.GetError());
}

// The return type is deduced, so this definition has to stand above its first caller. It follows
// from what invokeWithErrorCapture returns for the body, which lets one wrapper serve callers
// returning a Status and those returning a value.
template <typename Body>
auto MeetingAdapter::runWithLogErr(const ContextPtr& ctx, const char* operation,
                                   const Body& body) const {
  auto outcome = invokeWithErrorCapture(operation, body, ctx);
  if (outcome.IsError()) OV_LOG_AS(*this, operation, ctx, kError, outcome.GetError().printf());
  return outcome;
}

// A post with a bad version is logged and dropped, so it raises no error at the host. Other
// exceptions pass through the inner catch and are reported by the wrapper.
void MeetingAdapter::OnBulletinBoardPost(const BulletinBoardItem& item) {
  runWithReportErr(__func__, [&](const ContextPtr& ctx) {
    try {
      meeting_->OnBulletinBoardPost(ctx, checkAndStripVersion(item));
    } catch (const ProtoMessageVersionException& error) {
      // The name is spelled out because __func__ inside a lambda gives the name of its call
      // operator, not of this method.
      OV_LOG_AS(*this, "OnBulletinBoardPost", ctx, kError, "Ignoring BB post from ",
                item.from.printf_short(), " because of bad version: ", error.what());
    }
  });
}

void MeetingAdapter::OnBulletinBoardItemsReady(const std::string& type) {
  runWithReportErr(__func__, [&](auto& ctx) { meeting_->OnBulletinBoardItemsReady(ctx, type); });
}

// The version is checked before the meeting sees the value. A mismatch is passed over without even
// a log line, unlike a bulletin board post, while other failures are still reported.
void MeetingAdapter::OnMeetingValueChanged(const std::string& key, const Bytes& value) {
  runWithReportErr(__func__, [&](const ContextPtr& ctx) {
    try {
      meeting_->OnMeetingValueChanged(ctx, key, checkAndStripVersion(value));
    } catch (const ProtoMessageVersionException&) {  // NOLINT(bugprone-empty-catch): see below
      // The host may keep values of its own in the same table.
    }
  });
}

// A deletion brings only a key, so there is no version to check. The meeting therefore also hears
// of keys whose values were ignored in OnMeetingValueChanged.
void MeetingAdapter::OnMeetingValueDeleted(const std::string& key) {
  runWithReportErr(__func__, [&](auto&) { meeting_->OnMeetingValueDeleted(key); });
}

// The throw for a dropped adapter is caught by the wrapper and reaches the host as a reported
// error, since Join returns nothing.
void MeetingAdapter::Join(const MeetingParticipant& me) {
  runWithReportErr(__func__, [&](auto& ctx) {
    // Its user and the unlocked key are gone, and Uninit would not know of it.
    if (dropped_) OV_THROW(kGeneric, kNone, "the guest has left this meeting: sign in again");
    // Cleared before the meeting joins, so HasLeft() is false during the join and stays false if
    // the join throws. A dropped adapter never gets here and keeps its old value.
    left_ = false;
    meeting_->Join(ctx, me);
  });
}

void MeetingAdapter::Leave() {
  runWithReportErr(__func__, [&](const ContextPtr& ctx) {
    meeting_->Leave(ctx);
    forgetGuestKey(ctx);
  });
  // Set outside the captured body, so it becomes true even when leaving failed and the error was
  // only reported.
  left_ = true;
}

// Clears the cached device key through the user's provider, for guests only. The manager check is
// the second operand, so it is not made for other users.
void MeetingAdapter::forgetGuestKey(const ContextPtr& ctx) const {
  const InitUserPersistentAuthOptions options = GCtx()->GetInitAuthOptions();
  // Either flag makes a guest, but a retry overrides both: ephemeral without retry gives true,
  // ephemeral with retry gives false.
  const bool is_guest = !options.is_guest_retry && (options.is_ephemeral || options.is_anonymous);
  // After Uninit the host's memory store is no longer ours to use.
  if (is_guest && ManagerIsUsable(ctx)) GetDeviceKeyPoster()->ClearCache(ctx, *user_->provider());
}

void MeetingAdapter::SyncLockServerState(bool locked) {
  runWithReportErr(__func__, [&](auto& ctx) { meeting_->SyncMeetingLockServerState(ctx, locked); });
}

void MeetingAdapter::SetLock(bool locked) {
  runWithReportErr(__func__, [&](auto& ctx) { meeting_->SetMeetingLock(ctx, locked); });
}

void MeetingAdapter::OnParticipantLeave(const MeetingParticipant& participant,
                                        const ParticipantLeftReason& reason) {
  runWithReportErr(__func__,
                   [&](auto& ctx) { meeting_->OnParticipantLeft(ctx, participant, reason); });
}

void MeetingAdapter::OnParticipantProfileUpdate(const MeetingParticipant& participant) {
  runWithReportErr(__func__,
                   [&](auto& ctx) { meeting_->OnParticipantProfileUpdate(ctx, participant); });
}

void MeetingAdapter::SetLeader(const MeetingParticipant& leader) {
  runWithReportErr(__func__, [&](auto& ctx) { meeting_->SetLeader(ctx, leader); });
}

// On failure the host gets a default-constructed ParticipantInfo, and the error arrives separately
// through the reporting task.
ParticipantInfo MeetingAdapter::GetParticipantInfo() {
  ParticipantInfo info;
  runWithReportErr(__func__, [&](auto& ctx) { info = meeting_->GetParticipantInfo(ctx); });
  return info;
}

ErrorOrResult<std::string> MeetingAdapter::GetMeetingLeaderSecurityCode() {
  return runWithLogErr(mainThreadCtx(), __func__,
                       [&](auto& ctx) { return meeting_->GetLeaderSecurityCode(ctx); });
}

// False means either that the meeting said no or that asking failed. Only the log tells the two
// apart.
bool MeetingAdapter::IsPQCProtected() {
  const auto ask = [&](auto&) { return meeting_->IsPQCEnabled(); };
  return ResultOr(runWithLogErr(mainThreadCtx(), __func__, ask), false);
}

std::shared_ptr<aesgcm::IE2EEMeetingCrypto> MeetingAdapter::GetE2EEMeetingCrypto() {
  mainThreadCtx();  // For its check of the thread.
  return meeting_->GetE2EEMeetingCrypto();
}

// There is no return value to carry a failure, so the outcome is dropped once it has been logged.
// EndMCMCryptoSession does the same.
void MeetingAdapter::InitiateMCMCryptoSession(const uint64_t& session) {
  runWithLogErr(mainThreadCtx(), __func__,
                [&](auto& ctx) { meeting_->InitiateMCMCryptoSession(ctx, session); });
}

void MeetingAdapter::EndMCMCryptoSession(const uint64_t& session) {
  runWithLogErr(mainThreadCtx(), __func__,
                [&](auto& ctx) { meeting_->EndMCMCryptoSession(ctx, session); });
}

// The meeting fills the three outputs through the references, so read them only after a successful
// Status.
Status MeetingAdapter::ExtractMeetingKeyFromMCMMessage(MeetingKey& key, uint32_t& generation,
                                                       uint64_t& delay_ms,
                                                       const std::string& message) {
  return runWithLogErr(mainThreadCtx(), __func__, [&](auto& ctx) {
    return meeting_->ExtractMeetingKeyFromMCMMessage(ctx, key, generation, delay_ms, message);
  });
}

ErrorOrResult<std::pair<MeetingKey, uint32_t>> MeetingAdapter::GetConfMgrEncryptKey(
    const MeetingParticipant& peer) {
  return runWithLogErr(mainThreadCtx(), __func__, [&](auto& ctx) {
    return meeting_->GetConfMgrEncryptKey(ctx, PeerOrNone(peer));
  });
}

ErrorOrResult<MeetingKey> MeetingAdapter::GetConfMgrDecryptKey(const uint32_t& generation,
                                                               const MeetingParticipant& peer) {
  return runWithLogErr(mainThreadCtx(), __func__, [&](auto& ctx) {
    // No derivation tag is known here, so nullopt is passed. Without a peer, the generation is
    // then always checked before the key is given out.
    return meeting_->GetConfMgrDecryptKey(ctx, generation, PeerOrNone(peer), std::nullopt);
  });
}

ErrorOrResult<MeetingKey> MeetingAdapter::GetMeetingKey(const uint32_t& generation) {
  return runWithLogErr(mainThreadCtx(), __func__,
                       [&](auto&) { return meeting_->GetMeetingKey(generation); });
}

ErrorOrResult<uint32_t> MeetingAdapter::GetLatestMeetingKeyGeneration() {
  return runWithLogErr(mainThreadCtx(), __func__,
                       [&](auto&) { return meeting_->GetLatestMeetingKeyGeneration(); });
}

// The peer is passed on as it is, without PeerOrNone, so an empty one is not turned into a request
// for the shared key.
ErrorOrResult<MeetingKey> MeetingAdapter::GetPairwiseMeetingKey(const MeetingParticipant& peer) {
  return runWithLogErr(mainThreadCtx(), __func__,
                       [&](auto& ctx) { return meeting_->GetPairwiseMeetingKey(ctx, peer); });
}

ErrorOrResult<MeetingKey> MeetingAdapter::GetPairwiseMeetingKeyWithGen(
    const MeetingParticipant& peer, const uint32_t& generation) {
  return runWithLogErr(mainThreadCtx(), __func__, [&](auto& ctx) {
    return meeting_->GetPairwiseMeetingKeyWithGen(ctx, peer, generation);
  });
}

// The meeting picks the generation and this returns it. The host has to pass it along, because
// DecryptForConfMgr asks for it.
ErrorOrResult<uint32_t> MeetingAdapter::EncryptForConfMgr(std::string& ciphertext,
                                                          const std::string& plaintext,
                                                          const std::string& sender_muid,
                                                          uint32_t derivation_tag,
                                                          const MeetingParticipant& peer) {
  return runWithLogErr(deriveThreadCtx(), __func__, [&](auto& ctx) {
    return meeting_->EncryptForConfMgr(ctx, ciphertext, plaintext, sender_muid, derivation_tag,
                                       PeerOrNone(peer));
  });
}

Status MeetingAdapter::EncryptForConfMgr(std::string& ciphertext, const std::string& plaintext,
                                         const uint32_t& generation, const std::string& sender_muid,
                                         uint32_t derivation_tag, const MeetingParticipant& peer) {
  return runWithLogErr(deriveThreadCtx(), __func__, [&](auto& ctx) {
    meeting_->EncryptForConfMgr(ctx, ciphertext, plaintext, generation, sender_muid, derivation_tag,
                                PeerOrNone(peer));
  });
}

// The host learns only that decryption failed; the cause goes to the log. Use `plaintext` only
// when this returns true.
bool MeetingAdapter::DecryptForConfMgr(std::string& plaintext, const std::string& ciphertext,
                                       const std::string& sender_muid, uint32_t derivation_tag,
                                       const uint32_t& generation, const MeetingParticipant& peer) {
  const auto decrypt = [&](auto& ctx) {
    meeting_->DecryptForConfMgr(ctx, plaintext, ciphertext, sender_muid, derivation_tag, generation,
                                PeerOrNone(peer));
  };
  return !runWithLogErr(deriveThreadCtx(), __func__, decrypt).IsError();
}

// The body does not use the context, which serves only the log, so any thread's context will do.
// The meeting keeps ownership of the cryptor, and the host must not delete it. A null result
// covers both a failure and a factory that made nothing.
IOwnedExternalCryptor* MeetingAdapter::CreateOwnedExternalCryptor(
    const std::function<IOwnedExternalCryptor*()>& factory, const uint32_t& generation,
    const std::string& sender_muid, uint32_t derivation_tag, const MeetingParticipant& peer) {
  const auto create = [&](auto&) {
    return meeting_->CreateOwnedExternalCryptor(factory, generation, sender_muid, derivation_tag,
                                                PeerOrNone(peer));
  };
  return ResultOr(runWithLogErr(anyThreadCtx(), __func__, create), nullptr);
}

Status MeetingAdapter::ShareIDPAttestation(bool share_name, bool share_email,
                                           const std::string& idp_access_token,
                                           const std::string& idp_id_token) {
  return handleIDPAttestationSharing(true, share_name, share_email, idp_access_token, idp_id_token);
}

// With `share` false the token check and the storing of tokens are both skipped, so the token
// arguments are not read.
Status MeetingAdapter::UnshareIDPAttestation() {
  return handleIDPAttestationSharing(false, false, false, "", "");
}

// Both checks come before any change, so a failed one leaves the stored tokens and the meeting's
// settings as they were. Unsharing needs the IDP init options too. Only the access token is
// required to be non-empty; the ID token is stored as given.
Status MeetingAdapter::handleIDPAttestationSharing(bool share, bool share_name, bool share_email,
                                                   const std::string& idp_access_token,
                                                   const std::string& idp_id_token) {
  const ContextPtr ctx = mainThreadCtx();
  try {
    if (share && idp_access_token.empty()) {
      OV_THROW(kIdpOptionsMissing, kNone, "idp_access_token cannot be empty");
    }
    if (!GCtx()->HasIdpInitOptions()) {
      OV_THROW(kIdpOptionsMissing, kNone, "IDP init auth options are not set");
    }
    if (share) {
      GCtx()->GetIdpManager()->SetIdpAccessToken(idp_access_token);
      GCtx()->GetIdpManager()->SetIdpIDToken(idp_id_token);
    }
    meeting_->SetIdentityAttestationSettings(ctx, share, share_email, share_name);
    return kSuccess;
  } catch (...) {
    return ExceptionToErrorDesc(__func__, std::current_exception());
  }
}

std::string MeetingAdapter::GetUserID() { return meeting_->GetMeUserID().str(); }

MeetingDesc MeetingAdapter::GetMeetingDesc() { return meeting_->GetMeetingDesc(); }

}  // namespace orvane
