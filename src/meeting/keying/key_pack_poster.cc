/*
 * Builds our key pack, publishes it and tells the meeting where to find it. Post hands the work to
 * a pool and returns a result that the task settles later. The task makes sure that a key
 * challenge is out, signs the pack's parts with the device key, has the key server sign the
 * binding, stores the pack under its hash and then announces that hash. Internal errors are
 * retried, and a final failure also raises an error and aborts the meeting, unless we have called
 * it off ourselves.
 */
#include "meeting/keying/key_pack_poster.h"

#include <future>
#include <utility>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "core/worker_thread_pool.h"
#include "crypto/labels.h"
#include "host/common_tasks.h"
#include "host/manager.h"
#include "host/meeting_tasks.h"
#include "keys/device_key.h"
#include "keys/domain_hashes.h"
#include "meeting/keying/annex.h"
#include "meeting/keying/key_challenger.h"
#include "meeting/keying/key_pack_format.h"
#include "meeting/keying/meeting_value_setter.h"
#include "meeting/keying/participant_key_packs.h"
#include "net/orvaned_client.h"
#include "net/server_keys.h"

namespace orvane {
namespace {

using PostResult = ParticipantKeyPackPoster::PostResult;

// Counts the first try too, so the eighth failure is the one that is passed on.
constexpr int kMaxAttempts = 8;

// Whether it is our own side that has called the meeting off.
bool IsCalledOff(const InternalError& error) {
  // These errors are neither retried nor reported as a failure of the meeting.
  return error.get_error_code() == ErrorCode::kCanceled ||
         error.get_error_code() == ErrorCode::kMeetingShutdown;
}

// A pool does not throw when it refuses a task: it hands back a future that has already failed.
void RejectIfRefused(std::future<void> task, AsyncValue<PostResult>& result) {
  using namespace std::chrono_literals;
  // A task that has already run is ready too, but it has settled the result before that, so only a
  // refusal gets past this line.
  if (task.wait_for(0s) != std::future_status::ready || result.IsResolved()) return;
  try {
    // Rethrows what the future holds. Without passing it on, whoever waits for the result would
    // wait for a task that never runs.
    task.get();
  } catch (...) {
    result.Reject(std::current_exception());
  }
}

}  // namespace

ParticipantKeyPackPoster::ParticipantKeyPackPoster(
    GlobalContext* gctx, IWexaMeetingApp* app, IMeetingValueSetter* value_setter,
    MeetingKeyChallenger* challenger, const MeetingDesc& desc, const MeetingParticipant& me,
    const wexabox::encryption::asymmetric::PublicKey& encryption_key,
    const wexabox::pqc::PublicKey& pqc_key)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "ParticipantKeyPackPoster",
                     StrCat(desc.printf_short(), ",", me.printf_short())),
      app_(app),
      value_setter_(value_setter),
      challenger_(challenger),
      desc_(desc),
      me_(me),
      encryption_key_(encryption_key),
      pqc_key_(pqc_key),
      x509_tools_(gctx) {}

std::shared_ptr<AsyncValueReader<PostResult>> ParticipantKeyPackPoster::Post(
    const ContextPtr& ctx, WorkerThreadPool& pool, ParticipantKeyPacks* store, bool is_leader) {
  auto result =
      std::make_shared<AsyncValue<PostResult>>(GetClock(), /*refuse_main_thread_waits=*/false);
  // The copied shared pointer keeps the result alive even if the caller drops it. The poster and
  // the store are captured as bare pointers and must outlive the task.
  const auto task = [=, this](const ContextPtr& task_ctx) {
    postAndResolve(task_ctx, store, is_leader, *result);
  };
  RejectIfRefused(pool.PushTask(ctx, task), *result);
  return result;
}

void ParticipantKeyPackPoster::postAndResolve(const ContextPtr& ctx, ParticipantKeyPacks* store,
                                              bool is_leader,
                                              AsyncValueWriter<PostResult>& result) {
  try {
    result.Resolve(postWithRetries(ctx, store, is_leader));
  } catch (const InternalError& e) {
    // The result is settled before anything is reported, so a waiter does not depend on the tasks
    // pushed for the report.
    result.Reject(std::current_exception());
    if (!IsCalledOff(e)) reportErrorAndAbort(ctx, ErrorDesc(e.get_error_code(), e.get_error_msg()));
  } catch (...) {
    // Comes here without a retry, since the loop catches only InternalError. The events need an
    // error code, hence kGeneric.
    const std::string text = GetExceptionMessage(std::current_exception());
    OV_LOG_AS(*this, "Post", ctx, kError, "post failed, generic: ", text);
    result.Reject(std::current_exception());
    reportErrorAndAbort(ctx, ErrorDesc(ErrorCode::kGeneric, text));
  }
}

PostResult ParticipantKeyPackPoster::postWithRetries(const ContextPtr& ctx,
                                                     ParticipantKeyPacks* store, bool is_leader) {
  // The leader refuses a participant's second pack, so one that has been announced is kept.
  std::optional<PostResult> announced;
  for (int attempt = 1;; ++attempt) {
    try {
      // Looked at before each try, so that a cancelled context ends the loop through the handler
      // below and does not use up the tries.
      ctx->ThrowOnCanceled();
      // Goes before the pack, so that whoever boxes a seed for us after seeing the pack finds a
      // challenge to echo. Does nothing on later tries once it has succeeded.
      challenger_->PostInitial(ctx);
      if (!announced) announced = post(ctx, is_leader);
      // Our own pack goes through the same full check as anybody else's. If that throws after the
      // pack was announced, the next try repeats only this step. A null store skips it.
      if (store != nullptr) {
        store->IncomingPKPHash(ctx, ParticipantKeyPacks::MakeHash(announced->pkp),
                               PKPVerifyMode::kFull);
      }
      return std::move(*announced);
    } catch (const InternalError& e) {
      if (IsCalledOff(e)) {
        OV_LOG_AS(*this, "Post", ctx, kError, "non-retriable error: code: ", e.get_error_code(),
                  " msg: ", e.get_error_msg());
        throw;
      }
      const bool was_last = attempt == kMaxAttempts;
      OV_LOG_AS(*this, "Post", ctx, kError, "post failed for ", desc_.printf(),
                " with internal error: ", e.get_error_msg(),
                was_last ? ". hit max retry times; bailing" : ". queuing retry");
      if (was_last) throw;
    }
  }
}

PostResult ParticipantKeyPackPoster::post(const ContextPtr& ctx, bool is_leader) {
  PostResult result;
  client::ParticipantKeyPackP2& pack = result.pkp;
  // The annex hash is part of the pack, so the annex must be finished before the pack's own hash
  // is taken below.
  fillAnnex1(ctx, pack);
  const auto binding =
      makeDeviceKeyAnnouncement(ctx, pack.mutable_device_key_announcement(), is_leader);
  makeEncryptionKeyAnnouncement(ctx, pack.mutable_encryption_key_announcement());
  pack.set_uqid(me_.unique_uid);
  pack.set_meeting_user_id(me_.muid.toString());
  pack.set_hwid(me_.hwid);

  // These answers of the key server go back to the caller and are not put into the pack.
  result.identity_sharing_key = binding.identity_sharing_key();
  for (int i = 0; i < binding.cached_attestation_types_size(); ++i) {
    result.cached_attestation_types.Add(binding.cached_attestation_types(i));
  }
  result.cached_seqno = binding.cachedseqno().seqno();

  // The pack is in place before anybody is told to look for it.
  const AnnexlessPKPHash hash = ParticipantKeyPacks::MakeHash(pack).get_annexless();
  // The pack must not change after its hash was taken, since the key it is stored under comes from
  // that hash.
  value_setter_->SetMeetingValue(ctx, me_, hash.toMeetingValueKey(), protoSerializeToBytes(pack));
  client::ParticipantKeyPackMapping mapping;
  mapping.set_pkp_hash(hash.toProtoBytes());
  // Carries only the hash, by which the stored pack is then looked up.
  GetManager()->PushNewTask<PostPKPTask>(ctx, app_, desc_, me_, protoSerializeToBytes(mapping));
  return result;
}

// Called from exception handlers, so failures are logged and not thrown on. The two pushes are
// caught separately, so that a failed error report does not keep the meeting from being aborted.
void ParticipantKeyPackPoster::reportErrorAndAbort(const ContextPtr& ctx, const ErrorDesc& error) {
  try {
    GetManager()->PushOrRunNewTask<OnOrvaneErrorTask>(ctx, error);
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to set error on PKP fail: ", e.what());
  }
  try {
    GetManager()->PushOrRunNewTask<OnMeetingAbortedTask>(
        ctx, app_, desc_, me_, StrCat("failed to post pkp: ", error.printf()));
  } catch (const std::exception& e) {
    OV_LOG_ERROR(ctx, "failed to send meeting abort event on PKP fail: ", e.what());
  }
}

// The device signs the request, and the key server then signs over the request, that signature and
// a lifespan. The announcement is filled in only after the server's signature has been checked, so
// a failure leaves it empty.
orvaned::v1::SignKeyForMeetingResponse ParticipantKeyPackPoster::makeDeviceKeyAnnouncement(
    const ContextPtr& ctx, client::DeviceKeyAnnouncement* out, bool is_leader) const {
  const UserID uid = GCtx()->GetUID();
  const DeviceKey& device_key = ctx->GetDeviceKey();
  const auto request = meetingBindingRequestWoof(uid, me_, device_key.PublicSigningKey(), desc_);
  const auto self_sig =
      device_key.Sign(labels::kSigMeetingBindingRequest, hashMeetingBindingRequestWOOF(request));

  orvaned::v1::SignKeyForMeetingResponse response;
  try {
    response = GetOVClient()->SignKeyForMeeting(ctx, request, self_sig, is_leader);
  } catch (...) {
    OV_LOG_ERROR(ctx, "unable to SignKeyForMeeting: ",
                 ExceptionToErrorDesc(std::current_exception()).printf());
    throw;
  }

  const Lifespan lifespan(response.lifespan());
  const auto server_sig = SignatureFromField(response.sig().sig());
  // Must come before the check below: the response brings the server keys along, and the signature
  // may be by one that we have not seen yet.
  GetServerKeys()->UpdateServerKeys(ctx, response.other_server_keys().keys(),
                                    &response.server_key(), response.x509_certificate_chains(),
                                    desc_);
  VerifyMeetingBinding(ctx, *GetServerKeys(), request, self_sig, lifespan, server_sig);

  out->set_uid(uid.str());
  out->set_device_public_key(device_key.PublicSigningKey().to_string());
  out->set_self_sig(self_sig.to_string());
  out->set_server_sig(server_sig.to_string());
  // The server's signature covers both times, so others need exactly these values to rebuild the
  // hash.
  out->mutable_lifespan()->set_start(ToUnixNanos(lifespan.start));
  out->mutable_lifespan()->set_end(ToUnixNanos(lifespan.end));
  return response;
}

void ParticipantKeyPackPoster::makeEncryptionKeyAnnouncement(
    const ContextPtr& ctx, client::EncryptionKeyAnnouncement* out) const {
  const DeviceKey& device_key = ctx->GetDeviceKey();
  // Ties the encryption key to this meeting, participant and device, so the signature does not fit
  // the same key elsewhere.
  const Hash32 announced =
      encKeyAnnounceAssociatedHash(desc_, me_, device_key.PublicSigningKey(), encryption_key_);
  out->set_encryption_public_key(encryption_key_.to_string());
  out->set_sig(device_key.Sign(labels::kSigEncryptionKeyAnnouncement, announced).to_string());
}

client::EncryptionKeyPQCAnnouncement ParticipantKeyPackPoster::makePQCAnnouncement(
    const ContextPtr& ctx) const {
  client::EncryptionKeyPQCAnnouncement announcement;
  client::EncryptionKeyPQCAnnouncementTransport& transport = *announcement.mutable_transport();
  transport.set_pqc_public_key(pqc_key_.to_string());
  // Set before the hash is taken, as the signature covers the whole transport. Version 2 satisfies
  // both capability checks, kPQC from 1 and kMLKEM from 2.
  transport.mutable_spare_fields()->add_spare_uint32(PKPPQCVersion::kCurrent);

  const DeviceKey& device_key = ctx->GetDeviceKey();
  const Hash32 announced =
      PQCAnnouncementHash(desc_, me_, device_key.PublicSigningKey(), encryption_key_, transport);
  announcement.set_sig(device_key.Sign(labels::kSigPQCAnnouncement, announced).to_string());
  return announcement;
}

void ParticipantKeyPackPoster::fillAnnex1(const ContextPtr& ctx,
                                          client::ParticipantKeyPackP2& pack) const {
  client::ParticipantKeyPackAnnex1* annex = pack.mutable_annex_1();
  auto& spare = *annex->mutable_spare_fields();
  spare.add_spare_bool(true);  // Our seed messages echo the recipient's key challenge.
  // Readers find the strings by position. Leaving out the first add would move the post-quantum
  // announcement to slot 0, and the assertion stops the build if the slots are renumbered without
  // reordering the adds.
  static_assert(kX509AnnouncementSlot == 0 && kPQCAnnouncementSlot == 1);
  spare.add_spare_string(x509_tools_.Sign(ctx, me_, desc_));
  spare.add_spare_string(protoSerializeToString(makePQCAnnouncement(ctx)));

  if (tryFillAnnex1WithoutSigchains(annex)) {
    client::IdentityAnnouncement& identity = *annex->mutable_identity_announcement();
    // The signed material must be complete by now, since a later change to it would not match the
    // signature.
    const Hash32 announced = woofSha256(identity.sig_material());
    identity.set_sig(
        ctx->GetDeviceKey().Sign(labels::kSigIdentityAnnouncement, announced).to_string());
  }
  // Has to stay last: any change to the annex after this makes AnnexMatchesHash fail for every
  // reader.
  SetAnnexHash(pack);
}

bool ParticipantKeyPackPoster::tryFillAnnex1WithoutSigchains(
    client::ParticipantKeyPackAnnex1* annex) const {
  // Checked before the first mutable call, which would already create the identity announcement.
  // On false the annex therefore has none, and the caller signs nothing.
  if (!GCtx()->HasIdpManager() || !GCtx()->HasIdpInitOptions()) return false;
  annex->mutable_identity_announcement()->mutable_sig_material()->mutable_cloud_id()->set_id(
      GetOVClient()->GetCloudID());
  return true;
}

}  // namespace orvane
