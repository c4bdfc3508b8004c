// Repairing the chains of many escrowees at once.

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <gsl/util>

#include "core/canceler.h"
#include "core/pipeliner.h"
#include "core/proto_values.h"
#include "core/text.h"
#include "core/worker_thread_pool.h"
#include "escrow/escrow_service.h"
#include "escrow/escrowees.h"
#include "keys/backup_key.h"
#include "keys/mail/entity.h"
#include "loader/user_loader.h"
#include "mail/finder/entity_info_cache.h"
#include "platform/ovtls/file_io.h"
#include "platform/ovtls/str.h"
#include "user/post_link.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

constexpr size_t kMaxJobsInFlight = 10;

// Whether some part of the text reads as a backup key: a "U" and the 31 digits that follow it,
// spaces left out. Other white space, and any letter outside ASCII, may stand where the spaces of
// a key belong; the key is as plain to read.
bool HoldsBackupKey(std::string_view written) {
  constexpr size_t kDigits = 31;
  std::string text(written);
  const ScopedWipe wipe(text);
  std::ranges::replace_if(
      text, [](unsigned char c) { return c >= 0x80 || std::isspace(c) != 0; }, ' ');
  for (size_t start = 0; start < text.size(); ++start) {
    if (text[start] != 'U' && text[start] != 'u') continue;
    size_t end = start + 1;
    for (size_t digits = 0; end < text.size() && digits < kDigits; ++end) {
      if (text[end] != ' ') ++digits;
    }
    try {
      BackupKeyData::parse(text.substr(start, end - start));
      return true;
    } catch (const ClientException&) {  // NOLINT(bugprone-empty-catch): not one here
    }
  }
  return false;
}

// Whether a line of a file reads as nothing but an e-mail address. A file may hold anything: a heal
// file given to the rescue by mistake puts backup keys where addresses are expected. Only such a
// text is asked of the key server or written to the log. An address may be written in UTF-8.
bool IsPlainAddress(std::string_view text) {
  constexpr std::string_view kSpecials = "\"(),:;<>[\\]";
  const size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == text.size() ||
      text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return is_utf8(text) &&
         std::ranges::all_of(text,
                             [&](unsigned char c) {
                               return c > ' ' && c != 0x7f &&
                                      kSpecials.find(static_cast<char>(c)) ==
                                          std::string_view::npos;
                             }) &&
         !HoldsBackupKey(text);
}

std::vector<NormalizedWmailAddress> PlainAddresses(
    const std::vector<NormalizedWmailAddress>& addresses) {
  std::vector<NormalizedWmailAddress> plain;
  std::ranges::copy_if(addresses, std::back_inserter(plain),
                       [](const auto& address) { return IsPlainAddress(address.str()); });
  return plain;
}

// One run over a list of users.
class RepairBatch {
 public:
  // Acts for one user, and returns whether it has changed their chain.
  using Repair = std::function<bool(const ContextPtr&)>;

  // Looks all the `addresses` up at once. `name` goes into the log.
  RepairBatch(const ContextPtr& ctx, Escrowees& escrowees, const char* name,
              const std::vector<NormalizedWmailAddress>& addresses)
      : escrowees_(escrowees),
        name_(name),
        entities_(escrowees.GCtx()->GetEntityInfoCache()->EmailToEntityInfoBatch(
            ctx, PlainAddresses(addresses))),
        pipeliner_(ctx, escrowees.GetWorkerPool(ctx), kMaxJobsInFlight) {}

  // Throws unless the address is that of an end-to-end user, whose own chain holds it.
  UserID OwnerOf(const ContextPtr& ctx, const NormalizedWmailAddress& address) const {
    if (!IsPlainAddress(address.str())) {
      OV_THROW_AS("operator()", kGeneric, kNone, "not an e-mail address, and so not looked up");
    }
    const auto& entity = entities_.at(address).GetResultOrRethrow().response;
    const wmail::EntityType type = wmail::parse_entity_type(entity.entity_type());
    if (type != wmail::EntityType::E2E_USER) {
      OV_THROW_AS("operator()", kGeneric, kNone, "expected: E2E_USER, found: ", type,
                  " skipping..");
    }
    const UserID uid = FromProto(entity.uid());
    escrowees_.RequireAddressOf(ctx, uid, address);
    return uid;
  }

  // What OwnerOf found for one address: the user, or what it threw.
  struct Owner {
    // Throws what OwnerOf threw.
    UserID Get() const {
      if (failure) std::rethrow_exception(failure);
      return uid;
    }

    UserID uid;
    std::exception_ptr failure;
  };

  // OwnerOf for each address, all at once, before any job is added. Each answer stands alone: a
  // failure is kept for its address, and only a cancellation of the run is thrown. Call it once.
  const std::map<NormalizedWmailAddress, Owner>& OwnersOf(
      const std::vector<NormalizedWmailAddress>& addresses) {
    for (const NormalizedWmailAddress& address : addresses) owners_.try_emplace(address);
    // The map no longer changes shape: each job writes its own entry.
    for (auto& [address, owner] : owners_) {
      pipeliner_.Run([this, &address, &owner](const ContextPtr& ctx) {
        try {
          owner.uid = OwnerOf(ctx, address);
        } catch (...) {
          owner.failure = std::current_exception();
        }
      });
    }
    pipeliner_.Wait();
    return owners_;
  }

  // A user whose text may not be logged is named in the log by their place among the users of the
  // run, counted from 1.
  void Add(const std::string& user, bool may_be_logged, Repair repair) {
    const size_t place = ++added_;
    const std::string label =
        StrCat("operator() raw_email: ", may_be_logged ? user : StrCat("entry ", place));
    pipeliner_.Run([this, user, label, repair = std::move(repair)](const ContextPtr& ctx) {
      record(ctx, user, invokeWithErrorCapture(label, repair, ctx));
      // Each escrowee costs threads and open files, so they must not pile up until the end.
      escrowees_.dispatchAppCleanup(ctx);
    });
  }

  eaHealResults Finish() {
    pipeliner_.Wait();
    return std::move(results_);
  }

 private:
  void record(const ContextPtr& ctx, const std::string& user, const ErrorOrResult<bool>& changed) {
    if (changed.IsError()) OV_LOG_AS(escrowees_, name_, ctx, kError, changed.GetError().printf());
    const std::lock_guard lock(mutex_);
    if (!changed.IsError()) {
      (changed.GetResult() ? results_.successes : results_.no_ops).push_back(user);
    } else if (changed.GetError().get_error_code() == ErrorCode::kNothingToApprove) {
      results_.no_ops.push_back(user);
    } else {
      results_.failures.emplace(user, changed.GetError());
    }
  }

  Escrowees& escrowees_;
  const char* const name_;
  const wmail::EntityInfoCache::Results entities_;
  size_t added_ = 0;
  std::mutex mutex_;
  eaHealResults results_;
  // Jobs refer to it, so it outlives them.
  std::map<NormalizedWmailAddress, Owner> owners_;
  // Last, since its destructor waits for the jobs.
  Pipeliner pipeliner_;
};

// The key's approval would vouch for every device that it has not reviewed, and give each of them
// the user's older keys: the heal makes it only for the escrow device. Throws otherwise. Returns
// whether the escrow device awaits the key's review.
bool requireOnlyEscrowDeviceWaits(const ContextPtr& ctx, const User& user,
                                  const wexabox::signing::PublicKey& key,
                                  const std::string& escrow_id) {
  bool escrow_device_waits = false;
  for (const BasicUserDeviceInfo& device : user.ComputeAccessGainOnApprove(ctx, key)) {
    if (!escrow_id.empty() && device.device_id == escrow_id) {
      escrow_device_waits = true;
      continue;
    }
    OV_THROW_AS("Heal", kReviewRequired, kChainState, "device ",
                OVDeviceID(device.device_id).ToHexString(),
                " awaits the user's review; a heal approves nothing but the escrow device");
  }
  return escrow_device_waits;
}

std::string EscrowDeviceIDOf(const User& user) {
  const std::optional<User::Device> escrow_device = user.GetActiveEscrowDevice();
  return escrow_device ? escrow_device->device_id().device_id() : "";
}

// Whether the escrow device's key is one that it can be trusted with: a key that it rotated to
// itself, which only the administrator's cosignature lets it do, or one that a device still active
// with that very key gave it. The key that a device since revoked, or a key since rotated, gave it
// may be the key server's: a device that adds itself can be the server's own.
bool HoldsVouchedKey(const User& user, const User::Device& escrow_device) {
  const v1::KID& signed_by = escrow_device.latest_keys_signed_by();
  if (signed_by.kid() == escrow_device.keys().signing().kid()) return true;
  const User::Device* signer = user.find_device_by_signing_kid_optional(
      signed_by, ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);
  return signer && signer->keys().signing().kid() == signed_by.kid();
}

// Before the backup key gives the escrow device the user's history, the escrow device takes a key
// of the administrator's own making unless its key is vouched for. Throws unless the chain, as
// `user` is then reloaded to, shows a vouched key. Sets `rotated` once a rotation has been posted.
void RequireVouchedKey(const Escrowees::Acting& escrowee, const DeviceKey& admin_key,
                       const LoadUserArg& latest, UserPtr& user, bool& rotated) {
  const std::optional<User::Device> escrow_device = user->GetActiveEscrowDevice();
  if (!escrow_device || HoldsVouchedKey(*user, *escrow_device)) return;
  try {
    if (UserLoader::RotateEscrowDeviceIfNeeded(escrowee.ctx, escrowee.gctx(), *user, admin_key)) {
      rotated = true;
      user = escrowee.gctx()->GetUserLoader()->LoadUser(escrowee.ctx, latest);
    }
  } catch (...) {
    // A rotation whose answer is lost may have taken effect all the same.
    rotated = true;
    throw;
  }
  const std::optional<User::Device> now = user->GetActiveEscrowDevice();
  if (!now || !HoldsVouchedKey(*user, *now)) {
    OV_THROW_AS("Heal", kSigchainChangedSinceReview, kChainState,
                "the escrow device's key came from a device that the chain no longer vouches for, "
                "and the chain does not show it replaced by a key of the administrator's (it ends "
                "at ",
                user->GetSeqno(), ")");
  }
}

// Whether the chain shows the key's approval of that escrow device.
bool ShowsHeal(const User& user, const wexabox::signing::PublicKey& key,
               const std::string& escrow_id) {
  return !escrow_id.empty() && user.HasReviewed(user.FindBackupKeyDevice(key).device_id(),
                                                ToProto(OVDeviceID(escrow_id)));
}

// Sets `rotated` as RequireVouchedKey does.
void Heal(const Escrowees::Acting& escrowee, const std::string& backup_key,
          const DeviceKey& admin_key, bool& rotated) {
  IUserLoader* const loader = escrowee.gctx()->GetUserLoader();
  const LoadUserArg latest = LoadUserArg(escrowee.gctx()->GetUID()).SetForceLatest();
  UserPtr user = loader->LoadUser(escrowee.ctx, latest);
  const wexabox::signing::PublicKey key =
      BackupKeyData::ParseSigningKID(backup_key, user->GetUserID(), user->GetCloudID());
  std::string escrow_id;
  // Set once an approval has gone out: the key server may take it and answer with an error, and
  // the attempt after it then finds nothing left to approve.
  bool sent = false;
  try {
    sigchain_utils::PostLinkWithRetry(
        escrowee.gctx(), escrowee.ctx, "EAReviewFromBackupKey",
        [&](const ContextPtr& ctx) {
          if (sent && ShowsHeal(*user, key, escrow_id)) return;
          escrow_id = EscrowDeviceIDOf(*user);
          if (requireOnlyEscrowDeviceWaits(ctx, *user, key, escrow_id)) {
            RequireVouchedKey(escrowee, admin_key, latest, user, rotated);
            escrow_id = EscrowDeviceIDOf(*user);
            sent = requireOnlyEscrowDeviceWaits(ctx, *user, key, escrow_id) || sent;
          }
          loader->ReviewFromBackupKey(ctx, *user, backup_key, {});
        },
        [&](const ContextPtr& ctx) { user = loader->LoadUser(ctx, latest); });
  } catch (...) {
    if (!sent) throw;
    const std::exception_ptr failure = std::current_exception();
    std::shared_ptr<const User> shown;
    try {
      shown = loader->LoadUser(escrowee.ctx, latest).get();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the failure of the post is the one to report
    }
    if (!shown || !ShowsHeal(*shown, key, escrow_id)) std::rethrow_exception(failure);
    return;
  }
  // Healed only once the chain shows the key's approval of the escrow device. The load also keeps
  // the escrowee's stored chain from lacking the new keys, as nothing pushes to its runtime.
  const UserPtr healed = loader->LoadUser(escrowee.ctx, latest);
  if (!ShowsHeal(*healed, key, escrow_id)) {
    OV_THROW_AS("Heal", kSigchainChangedSinceReview, kChainState,
                "the key server accepted the approval, but the chain does not show it (it ends at ",
                healed->GetSeqno(), ")");
  }
}

bool Rescue(const Escrowees::Acting& escrowee, const DeviceKey& admin_key) {
  const UserActor actor(escrowee.gctx());
  ReviewedIdentity reviewed;
  reviewed.seqno = actor.GetIdentityAndDevices(escrowee.ctx, {}).GetResultOrRethrow().seqno;
  return actor.ReviewIdentityAndDevices(escrowee.ctx, reviewed, /*escrow_action=*/false, admin_key)
      .GetResultOrRethrow()
      .posted_link;
}

// Of two lines for one address, in whatever letter case, the first counts.
std::map<std::string, std::string> ParseHealFile(const std::string& content) {
  std::map<std::string, std::string> backup_keys;
  for (const std::string& line : ovtls::str::split(content, '\n')) {
    const std::vector<std::string> fields = ovtls::str::split(line, ',');
    if (fields.size() != 2) continue;
    backup_keys.emplace(NormalizedWmailAddress(ovtls::str::trim(fields[0])).str(),
                        ovtls::str::trim(fields[1]));
  }
  return backup_keys;
}

std::vector<std::string> ParseRescueFile(const std::string& content) {
  std::vector<std::string> entries;
  for (const std::string& line : ovtls::str::split(content, '\n')) {
    if (std::string entry = ovtls::str::trim(line); !entry.empty()) entries.push_back(entry);
  }
  return entries;
}

// One job a user: two jobs for one user would race each other, and the report would list the
// user under two outcomes. Lines are told apart by the user that they name, once that is verified;
// a line whose user is not known is told apart by its text, and fails on its own.
class OneJobAUser {
 public:
  // Whether this is the first line for the user.
  bool TakeUser(const UserID& uid) { return taken_.insert("uid:" + uid.str()).second; }
  bool TakeText(const std::string& text) { return taken_.insert("text:" + text).second; }

 private:
  std::set<std::string> taken_;
};

}  // namespace

ErrorOrResult<eaHealResults> EscrowService::repairFromFile(const ContextPtr& ctx, const char* label,
                                                           const std::string& path,
                                                           const Repair& repair) {
  if (!isInitedAndAuthed()) return NotSignedIn();
  if (heal_running_.exchange(true)) {
    return ErrorDesc(ErrorCode::kGeneric, "heal already running, aborting");
  }
  const auto done = gsl::finally([this] { heal_running_ = false; });
  const auto content = ovtls::io::FileIO::ReadAll(path);
  if (!content) return ErrorDesc(ErrorCode::kGeneric, content.error()->message());

  // The run is one of this service's worker tasks, so that Uninit cancels it and waits for its end
  // as it does for every request. The caller's own cancellation reaches it too.
  std::optional<ErrorOrResult<eaHealResults>> results;
  const Status ran = invokeWithErrorCapture(label, [&] {
    GetWorkerPool(ctx)
        ->PushTask(cloneForOwnHost(ctx),
                   [&](const ContextPtr& task_ctx) {
                     const CancelCallback follow(ctx->GetCanceler(),
                                                 [task_ctx] { task_ctx->Cancel(); });
                     results = invokeWithErrorCapture(label, repair, task_ctx, *content);
                   })
        .get();
  });
  // A task that never ran leaves no result to give.
  if (ran.IsError()) results = ran.GetError();
  ErrorOrResult<eaHealResults> answer =
      results
          ? *std::move(results)
          : ErrorOrResult<eaHealResults>(ErrorDesc(ErrorCode::kGeneric, "the repair did not run"));
  if (answer.IsError()) OV_LOG_AS(*this, label, ctx, kError, answer.GetError().printf());
  return answer;
}

ErrorOrResult<eaHealResults> EscrowService::attemptEAHeal(const ContextPtr& ctx,
                                                          const std::string& path) {
  return repairFromFile(ctx, __func__, path,
                        [this](const ContextPtr& task_ctx, const std::string& content) {
                          return healEAFromBackupKeys(task_ctx, ParseHealFile(content));
                        });
}

ErrorOrResult<eaHealResults> EscrowService::attemptBulkRescueUsers(const ContextPtr& ctx,
                                                                   const std::string& path) {
  return repairFromFile(ctx, __func__, path,
                        [this](const ContextPtr& task_ctx, const std::string& content) {
                          return bulkRescueUsers(task_ctx, ParseRescueFile(content));
                        });
}

eaHealResults EscrowService::healEAFromBackupKeys(
    const ContextPtr& ctx, const std::map<std::string, std::string>& backup_keys_by_email) {
  // One job an address, however its lines write it.
  std::map<NormalizedWmailAddress, const std::string*> keys_by_address;
  for (const auto& [email, backup_key] : backup_keys_by_email) {
    keys_by_address.emplace(NormalizedWmailAddress(email), &backup_key);
  }
  std::vector<NormalizedWmailAddress> addresses;
  addresses.reserve(keys_by_address.size());
  for (const auto& [address, backup_key] : keys_by_address) addresses.push_back(address);

  RepairBatch batch(ctx, escrowees(), __func__, addresses);
  const auto& owners = batch.OwnersOf(addresses);
  OneJobAUser jobs;
  for (const auto& [address, backup_key] : keys_by_address) {
    const RepairBatch::Owner& owner = owners.at(address);
    if (!(owner.failure ? jobs.TakeText(address.str()) : jobs.TakeUser(owner.uid))) continue;
    batch.Add(address.str(), IsPlainAddress(address.str()),
              [this, &owner, &key = *backup_key](const ContextPtr& job_ctx) {
                const Escrowees::Acting escrowee = escrowees().ActAs(job_ctx, owner.Get());
                bool rotated = false;
                // The runtime holds the key from before the rotation, which reads nothing of what
                // the heal gives: nothing is asked of it after this job.
                const auto retire = gsl::finally([&] {
                  if (rotated) escrowees().EndReplaced(job_ctx, escrowee);
                });
                Heal(escrowee, key, job_ctx->GetDeviceKey(), rotated);
                return true;
              });
  }
  return batch.Finish();
}

eaHealResults EscrowService::bulkRescueUsers(const ContextPtr& ctx,
                                             const std::vector<std::string>& entries) {
  const auto is_address = [](const std::string& entry) {
    return entry.find('@') != std::string::npos;
  };
  std::vector<NormalizedWmailAddress> addresses;
  for (const std::string& entry : entries) {
    if (is_address(entry)) addresses.emplace_back(entry);
  }
  RepairBatch batch(ctx, escrowees(), __func__, addresses);
  const auto& owners = batch.OwnersOf(addresses);
  OneJobAUser jobs;
  for (const std::string& entry : entries) {
    // A user id goes to the key server, and into the log wherever the user is loaded.
    const bool holds_key = HoldsBackupKey(entry);
    const bool by_address = is_address(entry);
    RepairBatch::Owner owner;
    if (by_address) {
      owner = owners.at(NormalizedWmailAddress(entry));
    } else if (!holds_key) {
      owner.uid = UserID(entry);
    }
    const bool first = holds_key || owner.failure
                           ? jobs.TakeText(by_address ? NormalizedWmailAddress(entry).str() : entry)
                           : jobs.TakeUser(owner.uid);
    if (!first) continue;
    batch.Add(entry, by_address ? IsPlainAddress(entry) : !holds_key,
              [this, owner, holds_key](const ContextPtr& job_ctx) {
                if (holds_key) {
                  OV_THROW_AS("operator()", kGeneric, kNone, "holds a backup key, and so not used");
                }
                return Rescue(escrowees().ActAs(job_ctx, owner.Get()), job_ctx->GetDeviceKey());
              });
  }
  return batch.Finish();
}

}  // namespace orvane
