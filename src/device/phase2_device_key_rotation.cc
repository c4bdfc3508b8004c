// Replacing the device key, and picking up the pieces of a replacement that was cut short.

#include <optional>
#include <string>

#include <gsl/util>

#include "core/canceler.h"
#include "core/clock.h"
#include "core/exceptions.h"
#include "core/proto_util.h"
#include "db/conn.h"
#include "device/key_wrapping.h"
#include "device/phase2_device_key_poster.h"
#include "host/user_database.h"
#include "loader/account_loader.h"
#include "loader/local_sigchain_inbox.h"
#include "loader/user_loader.h"
#include "storage/tail_storage.h"
#include "user/post_link.h"
#include "user/user.h"

namespace orvane {
namespace {

[[noreturn]] void RefuseWithoutDeviceKey() {
  OV_THROW_AS("RotateDeviceKey", kGeneric, kNoDeviceKeyToRotate,
              "cannot rotate device without device key");
}

std::string DescribeCurrentException(std::string_view label) {
  return ExceptionToErrorDesc(label, std::current_exception()).printf();
}

// For requests that are made to find out which key is in force, and so cannot be signed with one.
ContextPtr WithoutDeviceKey(const ContextPtr& ctx) {
  ContextPtr anonymous = ctx->Clone();
  anonymous->SetDeviceKeyAllowNone(nullptr);
  return anonymous;
}

// Lets `gctx` load its user as the device `device_id`, and afterwards leaves it as it was. During
// sign-in that takes stand-ins in memory, since the database cannot be opened without the key.
class ScopedLoadingAsDevice {
 public:
  ScopedLoadingAsDevice(GlobalContext& gctx, const OVDeviceID& device_id)
      : ScopedLoadingAsDevice(gctx) {
    gctx_.setOVDeviceID(device_id);
    if (!signing_in_) return;
    gctx_.setDB(nullptr, db::kInMemory);
    gctx_.setSigchainInbox(std::make_shared<LocalSigchainInbox>(&gctx_));
    gctx_.setTailStorage(std::make_shared<TailStorage>(&gctx_));
    gctx_.setAccountLoader(std::make_shared<AccountLoader>(&gctx_));
  }
  ScopedLoadingAsDevice(const ScopedLoadingAsDevice&) = delete;
  ScopedLoadingAsDevice& operator=(const ScopedLoadingAsDevice&) = delete;

  ~ScopedLoadingAsDevice() {
    gctx_.setOVDeviceID(previous_id_);
    if (!signing_in_) return;
    gctx_.setAccountLoader(nullptr);
    gctx_.setTailStorage(nullptr);
    gctx_.setSigchainInbox(nullptr);
    gctx_.ClearDBConn();
  }

 private:
  // Once this has returned the destructor runs, even if the other constructor throws.
  explicit ScopedLoadingAsDevice(GlobalContext& gctx)
      : gctx_(gctx),
        previous_id_(gctx.GetOVDeviceIDAllowEmpty()),
        signing_in_(!gctx.HasUserLoader()) {}

  GlobalContext& gctx_;
  const OVDeviceID previous_id_;
  const bool signing_in_;
};

struct DeviceOnChain {
  uint64_t generation;
  uint64_t chain_seqno;
};

DeviceOnChain FetchDeviceOnChain(const ContextPtr& ctx, GlobalContext& gctx,
                                 const OVDeviceID& device_id) {
  const ScopedLoadingAsDevice scope(gctx, device_id);
  // Without mutation, a load neither signs anything nor calls the context's own user loader.
  const auto arg = LoadUserArg(gctx.GetUID()).SetForceLatest().SetNoMutationDuringLoad(true);
  UserLoader loader(&gctx);
  const UserPtr user = loader.LoadUser(WithoutDeviceKey(ctx), arg);
  return {user->DeviceEntry(device_id).key_generation(), user->GetSeqno()};
}

enum class KeyInForce { kOld, kNew };

// Keeps a box of the key of the file in the data folder under the KWK of the key that stays, until
// the file is known to be under that key. Without a rotation in a session in memory before, the
// file is under the first key: that needs a box only if the second stays.
// `now` is when this device finds the new key in force.
void Settle(client::DeviceSecretStorageEncrypted& record, KeyInForce key, UtcTime now) {
  std::optional<std::string> key_of_file;
  if (key == KeyInForce::kNew) {
    record.set_key_made_at(ToUnixNanos(now));
    key_of_file = record.has_previous_device_key_ciphertext()
                      ? record.previous_device_key_ciphertext()
                      : record.device_key_ciphertext();
    record.set_device_key_ciphertext(record.next_device_key_ciphertext());
  } else if (record.has_previous_device_key_ciphertext_old_kwk()) {
    key_of_file = record.previous_device_key_ciphertext_old_kwk();
  }
  record.clear_next_device_key_ciphertext();
  record.clear_device_generation();
  record.clear_previous_device_key_ciphertext();
  record.clear_previous_device_key_ciphertext_old_kwk();
  record.clear_rotation_seqno();
  if (key_of_file) record.set_previous_device_key_ciphertext(std::move(*key_of_file));
}

std::optional<UtcTime> KeyMadeAtOf(const client::DeviceSecretStorageEncrypted& record) {
  if (!record.has_key_made_at()) return std::nullopt;
  return FromUnixNanos(record.key_made_at());
}

bool Holds(const DeviceKeyProvider& provider, const DeviceKey& key) {
  const DeviceKeyPtr held = provider.GetDeviceKeyAllowNone();
  return held && held->Serialize() == key.Serialize();
}

}  // namespace

void Phase2LocalDeviceKeyPoster::RotateDeviceKey(const ContextPtr& caller_ctx,
                                                 DeviceKeyProvider& provider) {
  RotateDeviceKeyIfDue(caller_ctx, provider, nullptr);
}

bool Phase2LocalDeviceKeyPoster::RotateDeviceKeyIfDue(const ContextPtr& caller_ctx,
                                                      DeviceKeyProvider& provider,
                                                      const RotationDue& due) {
  const std::lock_guard lock(mutex_);
  rotated_provider_ = &provider;
  clears_before_rotation_ = clears_;
  const Options options = GCtx()->GetInitAuthOptions();
  bool withheld = false;
  Bytes stored;
  const ScopedWipe wipe(stored);
  Record record = settleCurrentKey(caller_ctx, provider, options, &withheld, &stored);
  // The chain does not show the link of the rotation before yet, while the server holds its key or
  // the provider a key other than the one that the server's KWK opens: a rotation now would replace
  // a key that the chain may name once it shows the link, or the one that the server goes back to.
  if (withheld) {
    OV_THROW_AS("RotateDeviceKey", kTransient, kNone,
                "the chain does not show the link of the rotation before yet");
  }
  // The caller's key may date from before the previous rotation.
  const ContextPtr ctx = caller_ctx->CloneWithDeviceKey(&provider);

  // Were the generation out of date, the next load would find that neither key fits the chain.
  const UserPtr user = loadLatestSelf(ctx);
  // A rotation that held the lock meanwhile may have done what was wanted.
  if (due && !due(*user, KeyMadeAtOf(record))) return false;
  user->RefuseClassicalHeir("RotateDeviceKey", User::Heir::kNewKeyOfThisDevice, options.enable_pqc);
  record.set_device_generation(user->DeviceEntry(GCtx()->GetOVDeviceID()).key_generation());
  record.set_rotation_seqno(user->GetSeqno() + 1);

  const DeviceKey new_key = DeviceKey::KeyGen(options.enable_pqc);
  const auto new_kwk = SecretKeySeedBase::KeyGen();
  // Looks at the record as it was stored.
  keepKeyOfFolderFile(ctx, provider, new_kwk, record);
  record.set_next_device_key_ciphertext(key_wrapping::Wrap(new_key, new_kwk, kBoxAlgorithm));
  noteInboxState(ctx, record);
  {
    const std::lock_guard no_deletion(deletion_mutex_);
    refuseAfterLogout();
    leaveEarlierKey(ctx, *provider.GetDeviceKey());
    // Another process may have stored a key of its own since the read, in place of this one.
    if (!storeNewKey(ctx, options, record, stored)) {
      OV_THROW_AS("RotateDeviceKey", kTransient, kNone,
                  "the stored record changed since it was read; the device key is not rotated");
    }
  }

  postRotation(ctx, provider, options, user, new_key, new_kwk, record);
  // As stored before the link was sent.
  const Record posted = record;
  Settle(record, KeyInForce::kNew, GetClock()->UTCnow());
  completeRotation(ctx, provider, options, new_key, std::move(record), posted);
  return true;
}

// A session in memory re-keys no file: the one in the data folder is still under the key that it
// had when the first rotation of such sessions began. Whichever way the rotation ends, the record
// must keep a box of that key that the server's KWK opens: once the server has the new KWK, the box
// in the first field no longer opens, and until it has, a box under the new KWK does not.
// The server's KWK opened the first field's box at sign-in, so an answer that it has none, or one
// that does not open the box of the file's key, says nothing of that key: the rotation is refused
// before anything is stored, since a record without that box would cost the file.
void Phase2LocalDeviceKeyPoster::keepKeyOfFolderFile(const ContextPtr& ctx,
                                                     const DeviceKeyProvider& provider,
                                                     const SecretKeySeedBase& new_kwk,
                                                     Record& record) const {
  const bool in_memory = GCtx()->HasDBConn() && GetDBConn()->InMemory();
  // Under the KWK that the server holds now, which opens the first field's box.
  const std::string under_kwk = record.has_next_device_key_ciphertext()
                                    ? record.previous_device_key_ciphertext_old_kwk()
                                    : record.previous_device_key_ciphertext();
  std::optional<DeviceKey> earlier;
  if (in_memory && !under_kwk.empty()) {
    const auto kwk = fetchKWK(WithoutDeviceKey(ctx), OVDeviceID(record.device_id()));
    earlier = kwk ? key_wrapping::TryUnwrap(under_kwk, *kwk, kBoxAlgorithm) : std::nullopt;
    if (!earlier) {
      OV_THROW_AS("RotateDeviceKey", kTransient, kDatabase,
                  "the key of the file in the data folder cannot be opened now; the device key "
                  "is not rotated");
    }
  }
  record.set_previous_device_key_ciphertext(
      key_wrapping::Wrap(earlier ? *earlier : *provider.GetDeviceKey(), new_kwk, kBoxAlgorithm));
  if (earlier) {
    record.set_previous_device_key_ciphertext_old_kwk(under_kwk);
  } else {
    record.clear_previous_device_key_ciphertext_old_kwk();
  }
}

std::optional<UtcTime> Phase2LocalDeviceKeyPoster::KeyMadeAt(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  LoadDeviceKeyDiagnostics diagnostics;
  const std::optional<Record> record = readRecord(ctx, GCtx()->GetInitAuthOptions(), diagnostics);
  if (!record || record->device_id() != GCtx()->GetOVDeviceID().str()) return std::nullopt;
  return KeyMadeAtOf(*record);
}

DeviceKeyPtr Phase2LocalDeviceKeyPoster::KeyAfterRotation(const ContextPtr& ctx) {
  const std::lock_guard lock(mutex_);
  if (!rotated_provider_ || !rotated_provider_->HasDeviceKey()) return nullptr;
  clears_before_rotation_ = clears_;
  settleCurrentKey(ctx, *rotated_provider_, GCtx()->GetInitAuthOptions());
  return rotated_provider_->GetDeviceKeyAllowNone();
}

// The stored record, with an earlier rotation brought to its end.
auto Phase2LocalDeviceKeyPoster::settleCurrentKey(const ContextPtr& ctx,
                                                  DeviceKeyProvider& provider,
                                                  const Options& options, bool* withheld,
                                                  Bytes* stored) -> Record {
  LoadDeviceKeyDiagnostics diagnostics;
  Record as_read;
  auto record = loadDeviceKeyCiphertextFromSecretStoreLocked(ctx, options, diagnostics, &as_read);
  if (!record) RefuseWithoutDeviceKey();
  if (withheld) *withheld = false;
  if (record->device_id() != GCtx()->GetOVDeviceID().str()) {
    OV_THROW_AS("RotateDeviceKey", kGeneric, kDeviceIdMismatch,
                "current device id does not match device secret storage");
  }
  const auto read_as = [&](const Record& held) {
    if (stored) *stored = protoSerializeToBytes(held);
  };
  read_as(as_read);
  if (!diagnostics.partial) return *record;
  // The server may have taken that link although its answer never came.
  bool is_next = false;
  const auto in_force = unlock(WithoutDeviceKey(ctx), *record, diagnostics, &is_next, &as_read);
  if (!in_force) RefuseWithoutDeviceKey();
  // The load keeps both keys only while the chain does not reach the rotation's link. Until it
  // does, the server may yet go back to the key before, which is then the only one whose box its
  // KWK opens: neither the record nor the file may give that key up.
  if (record->has_next_device_key_ciphertext()) {
    if (is_next || !Holds(provider, *in_force)) {
      if (withheld) *withheld = true;
      // The database is open, and stays under the key that it is under.
      const std::lock_guard unfinished(unfinished_mutex_);
      unfinished_rekey_.reset();
    }
    return *record;
  }
  if (!Holds(provider, *in_force)) {
    if (const auto written =
            completeRotation(ctx, provider, options, *in_force, *record, as_read)) {
      read_as(*written);
    }
  }
  return *record;
}

// Returns if the chain has the new key. A retry after a conflict takes a later seqno, which the
// record is given before that link is sent.
void Phase2LocalDeviceKeyPoster::postRotation(const ContextPtr& ctx, DeviceKeyProvider& provider,
                                              const Options& options, UserPtr user,
                                              const DeviceKey& new_key,
                                              const SecretKeySeedBase& new_kwk, Record& record) {
  const auto post = [&](const ContextPtr& attempt_ctx) {
    // A logout that begins while the link is on its way cancels it, and waits for it here.
    const ContextPtr cancelable = attempt_ctx->Clone();
    const auto canceler = std::make_shared<Canceler>();
    cancelable->SetCanceler(canceler);
    const CancelCallback follow(attempt_ctx->GetCanceler(), [canceler] { canceler->Cancel(); });
    {
      const std::lock_guard lock(posting_mutex_);
      posting_ = canceler;
    }
    const auto done = gsl::finally([this] {
      const std::lock_guard lock(posting_mutex_);
      posting_.reset();
    });
    const std::lock_guard no_deletion(deletion_mutex_);
    refuseAfterLogout();
    if (const uint64_t seqno = user->GetSeqno() + 1; record.rotation_seqno() != seqno) {
      Bytes before = protoSerializeToBytes(record);
      const ScopedWipe wipe(before);
      record.set_rotation_seqno(seqno);
      if (!storeNewKey(ctx, options, record, before)) {
        OV_THROW_AS("RotateDeviceKey", kTransient, kNone,
                    "the stored record changed while the rotation was under way; its link is not "
                    "sent again");
      }
    }
    user->PostDeviceRotate(cancelable, new_key, new_kwk, /*escrow=*/std::nullopt);
  };
  const auto reload = [&](const ContextPtr& attempt_ctx) { user = loadLatestSelf(attempt_ctx); };

  OV_LOG_INFO(ctx, "posting DEVICE_ROTATE link");
  try {
    sigchain_utils::PostLinkWithRetry(GCtx(), ctx, "PostDeviceRotate", post, reload);
  } catch (...) {
    const ErrorDesc error =
        ExceptionToErrorDesc("failed to post DEVICE_ROTATE link", std::current_exception());
    OV_LOG_ERROR(ctx, error.printf());
    refuseAfterLogout();
    // A server in trouble is not asked again now: the record keeps both keys until the next load.
    const bool server_in_trouble =
        error.get_exception_type() == ExceptionType::HTTPResponseException ||
        error.get_exception_type() == ExceptionType::CurlError;
    if (server_in_trouble || !recoverFromFailedPost(ctx, provider, new_key)) throw;
  }
}

// A post that is sent again because its answer was lost is refused, although it has worked. Loads
// the key afresh to find out, and returns whether that is the new one. Only loads: a key made here
// would take the place of both of the rotation's, and be posted for a user who may have logged out.
bool Phase2LocalDeviceKeyPoster::recoverFromFailedPost(const ContextPtr& ctx,
                                                       DeviceKeyProvider& /*provider*/,
                                                       const DeviceKey& new_key) {
  try {
    const ContextPtr anonymous = WithoutDeviceKey(ctx);
    LoadDeviceKeyDiagnostics diagnostics;
    const auto record = loadDeviceKeyCiphertextFromSecretStoreLocked(
        anonymous, GCtx()->GetInitAuthOptions(), diagnostics);
    // A record that keeps both keys has a rotation that the chain does not show yet. Which KWK the
    // server hands out cannot settle it: the server may yet go back on the link.
    const bool chain_shows_it = record && !record->has_next_device_key_ciphertext();
    const auto in_force = chain_shows_it ? unlock(anonymous, *record, diagnostics) : std::nullopt;
    if (in_force && in_force->Serialize() == new_key.Serialize()) {
      OV_LOG_INFO(ctx, "recovery succeeded, charging forward with new device key");
      return true;
    }
  } catch (...) {
    OV_LOG_ERROR(ctx, DescribeCurrentException("failed to EnsureDeviceKey"));
  }
  // The old key is only the best guess, so the next load has to go by the stores.
  dropCacheEntry(ctx);
  OV_LOG_ERROR(ctx, "rotate failed, falling back to old device key");
  return false;
}

void Phase2LocalDeviceKeyPoster::refuseAfterLogout() const {
  if (clears_ != clears_before_rotation_) {
    OV_THROW_AS("RotateDeviceKey", kGeneric, kNoDeviceKeyToRotate,
                "the device key was deleted during the rotation");
  }
}

// There is no way back from here, so nothing that fails is the caller's failure.
auto Phase2LocalDeviceKeyPoster::completeRotation(const ContextPtr& old_ctx,
                                                  DeviceKeyProvider& provider,
                                                  const Options& options, const DeviceKey& new_key,
                                                  Record record, const Record& stored)
    -> std::optional<Record> {
  const ContextPtr ctx = old_ctx->Clone();
  bool written = false;
  ctx->SetDeviceKey(new_key);
  {
    // A logout that came first wins: neither the provider nor the stores get the key back.
    const std::lock_guard no_deletion(deletion_mutex_);
    refuseAfterLogout();
    install(old_ctx, provider, options, {new_key, OVDeviceID(record.device_id())});
    {
      // The open database is re-keyed here, or the record keeps the key before.
      const std::lock_guard unfinished(unfinished_mutex_);
      unfinished_rekey_.reset();
    }
    try {
      if (GetDBConn()->InMemory()) {
        OV_LOG_INFO(ctx,
                    "the database is in memory; the record keeps the key of the file in the "
                    "data folder until a sign-in with the folder re-keys it");
      } else {
        rekeyOpenDatabase(ctx, new_key);
        record.clear_previous_device_key_ciphertext();
      }
      noteInboxState(ctx, record);
      written = updateRecord(ctx, options, record, protoSerializeToBytes(stored));
    } catch (...) {
      OV_LOG_ERROR(ctx, DescribeCurrentException(
                            "failed to complete rotation after posting to the server: "));
    }
  }
  RefreshAfterRotation(ctx);
  return written ? std::optional(std::move(record)) : std::nullopt;
}

void Phase2LocalDeviceKeyPoster::rekeyOpenDatabase(const ContextPtr& ctx, const DeviceKey& key) {
  OV_LOG_INFO(ctx, "rekeying sqlite DB");
  try {
    GetDBConn()->Rekey(DeriveDatabaseKey(key));
  } catch (...) {
    // The file stays under the key before, whose box only the stored rotation record keeps: the
    // next step re-keys it before it writes a record of its own.
    const std::lock_guard unfinished(unfinished_mutex_);
    database_under_earlier_key_ = true;
    throw;
  }
  const std::lock_guard unfinished(unfinished_mutex_);
  database_under_earlier_key_ = false;
}

void Phase2LocalDeviceKeyPoster::RefreshAfterRotation(const ContextPtr& ctx) const {
  try {
    // The cached user still lists the old key.
    loadLatestSelf(ctx);
  } catch (...) {
    OV_LOG_ERROR(ctx, DescribeCurrentException("failed to load the user after rotation"));
  }
}

// Settles a record that holds two keys on the one that the chain has. False if it has neither.
bool Phase2LocalDeviceKeyPoster::findDeviceInSigchain(const ContextPtr& ctx, const Options& options,
                                                      Record& record, Record* as_read) {
  try {
    const auto [on_chain, chain_seqno] =
        FetchDeviceOnChain(ctx, *GCtx(), OVDeviceID(record.device_id()));
    const Bytes stored_as_read = protoSerializeToBytes(record);
    const uint64_t stored = record.device_generation();
    OV_LOG_INFO(ctx, "sigchain device generation: ", on_chain, " storage generation: ", stored);
    if (on_chain == stored && chain_seqno < record.rotation_seqno()) {
      // Only another link in its place shows that the rotation's never came: until then the server
      // may be withholding it, or a replica be behind its own write. Both keys stay.
      OV_LOG_INFO(ctx, "the chain does not reach the rotation's link at ", record.rotation_seqno(),
                  " yet; keeping both keys");
      return true;
    }
    if (on_chain != stored && on_chain != stored + 1) {
      OV_LOG_ERROR(ctx, "Cannot load device key: wrong generations in secret store");
      return false;
    }
    const KeyInForce in_force = on_chain == stored ? KeyInForce::kOld : KeyInForce::kNew;
    Settle(record, in_force, GetClock()->UTCnow());
    // Until the database is known to be under the new key, the key before may be all that opens
    // it: the record is stored when the database is opened, or the open one re-keyed.
    if (in_force == KeyInForce::kNew) return true;
    if (updateRecord(ctx, options, record, stored_as_read) && as_read) *as_read = record;
    return true;
  } catch (...) {
    OV_LOG_ERROR(ctx, DescribeCurrentException(
                          "failed to check local device generations against the sigchain: "));
    throw;
  }
}

UserPtr Phase2LocalDeviceKeyPoster::loadLatestSelf(const ContextPtr& ctx) const {
  return GetUserLoader()->LoadUser(ctx, LoadUserArg(GCtx()->GetUID()).SetForceLatest());
}

void Phase2LocalDeviceKeyPoster::noteInboxState(const ContextPtr& ctx, Record& record) const {
  if (!GCtx()->HasSigchainInbox()) return;
  *record.mutable_sigchain_inbox() = GCtx()->GetSigchainInbox()->SerializeForSecretStore(ctx);
}

}  // namespace orvane
