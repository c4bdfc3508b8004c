#include "loader/reloading_user_loader.h"

#include <map>

#include "core/exceptions.h"
#include "loader/account_loader.h"
#include "loader/user_cache_entry.h"
#include "loader/user_loader.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/events.pb.h"
#include "sigchain/refusal.h"
#include "storage/sigchain_storage.h"
#include "storage/tail_storage.h"
#include "user/user.h"

namespace orvane {
namespace {

// The server would say the same again.
bool IsFinalRefusal(OrvanedErrorCode code) {
  using enum OrvanedErrorCode;
  return code == kClientVersionInvalid || code == kSigchainAccessDenied ||
         code == kUserHasNoSigchain || code == kSigchainStaleEntity || code == kSigchainUnavailable;
}

bool MayStemFromCache(const ErrorDesc& error) {
  // A chain that does not continue the one verified before: a load from scratch would be refused
  // by the stored tail all the same, once the server had sent it the whole chain.
  if (sigchain_utils::ForkRefused::Describes(error)) return false;
  switch (error.get_exception_type()) {
    case ExceptionType::CurlError:
    case ExceptionType::HTTPResponseException:
    case ExceptionType::UntypedException:
    case ExceptionType::UnknownException:
    case ExceptionType::UserHasNoSigchain:
    case ExceptionType::InvalidLoadUserArgException:
    case ExceptionType::ContextCanceledException:
      return false;
    case ExceptionType::SigchainServerError: {
      const auto info = error.get_info_as<SigchainServerErrorInfo>();
      return !info || !IsFinalRefusal(info->get_api_code());
    }
    default: {
      const auto info = error.get_info_as<InternalErrorExceptionInfo>();
      return !info || info->get_ext_code() != ExtCode::kHttpResponse;
    }
  }
}

// The error that listing the device's keys would have thrown.
ErrorDesc MissingSeedError(uint32_t generation) {
  return invokeWithErrorCapture("LoadUserBatch",
                                [&] {
                                  OV_THROW_AS("GetAccessiblePUKs", kTransient, kUserKeys,
                                              "missing PUK gen=", generation,
                                              ", expected it to be accessible");
                                })
      .GetError();
}

}  // namespace

ReloadingUserLoader::ReloadingUserLoader(GlobalContext* gctx, std::unique_ptr<IUserLoader> inner)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "ReloadingUserLoader"),
      inner_(std::move(inner)) {}

UserLoadResults ReloadingUserLoader::LoadUserBatch(const ContextPtr& ctx,
                                                   const BatchLoadUserArgs& args) {
  UserLoadResults answers = inner_->LoadUserBatch(ctx, args);

  BatchLoadUserArgs retries;
  // The users tried again for a lack alone, as the first try verified them.
  std::map<UserID, std::shared_ptr<const User>> lacked;
  for (auto& [uid, answer] : answers) {
    const LoadUserArg& arg = args.at(uid);
    std::shared_ptr<const User> lacking;
    if (!answer.IsError()) {
      const std::optional<uint32_t> missing = missingSeed(*answer.GetResult());
      if (!missing) continue;
      if (lackedFromScratch(*answer.GetResult())) {
        keepLacking(ctx, *answer.GetResult(), *missing);
        continue;
      }
      lacking = answer.GetResult();
      answer = reportMissingSeed(ctx, *lacking, *missing);
    }
    if (!should_reload(ctx, answer.GetError(), arg)) continue;
    if (lacking && lackedFromScratch(*lacking)) {
      answer = UserPtr(std::move(lacking));
    } else {
      retries.Add(LoadUserArg(arg).SetFromScratch(true));
      if (lacking) lacked.emplace(uid, std::move(lacking));
    }
  }

  if (retries.empty()) return answers;
  UserLoadResults retried;
  try {
    retried = inner_->LoadUserBatch(ctx, retries);
  } catch (...) {
    // The second try's exchange failed as a whole: that is the answer of each user tried again.
    // The others keep the answers that the first try brought them.
    const UserLoadError failed = ExceptionToErrorDesc("LoadUserBatch", std::current_exception());
    for (const auto& [uid, arg] : retries) {
      const auto found = lacked.find(uid);
      answers.insert_or_assign(uid, afterRetry(ctx, args.at(uid), failed,
                                               found == lacked.end() ? nullptr : found->second));
    }
    return answers;
  }
  for (auto& [uid, answer] : retried) {
    const auto found = lacked.find(uid);
    answers.insert_or_assign(uid, afterRetry(ctx, args.at(uid), std::move(answer),
                                             found == lacked.end() ? nullptr : found->second));
  }
  return answers;
}

UserLoadResult ReloadingUserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  UserLoadResult answer = inner_->LoadUserSingle(ctx, arg);
  std::shared_ptr<const User> lacking;
  if (!answer.IsError()) {
    const std::optional<uint32_t> missing = missingSeed(*answer.GetResult());
    if (!missing) return answer;
    if (lackedFromScratch(*answer.GetResult())) {
      keepLacking(ctx, *answer.GetResult(), *missing);
      return answer;
    }
    lacking = answer.GetResult();
    answer = reportMissingSeed(ctx, *lacking, *missing);
  }
  if (!should_reload(ctx, answer.GetError(), arg)) return answer;
  if (lacking && lackedFromScratch(*lacking)) return UserPtr(std::move(lacking));
  // As in a batch, the second try's failure is the answer, but for a lack alone.
  UserLoadResult reloaded = invokeWithErrorCapture("LoadUserBatch", [&] {
    return inner_->LoadUserSingle(ctx, LoadUserArg(arg).SetFromScratch(true));
  });
  return afterRetry(ctx, arg, std::move(reloaded), std::move(lacking));
}

account_sigchain::State ReloadingUserLoader::LoadAccountChain(const ContextPtr& ctx,
                                                              const std::string& account_id,
                                                              const UserID& uid,
                                                              bool force_latest) {
  return inner_->LoadAccountChain(ctx, account_id, uid, force_latest);
}

std::optional<uint32_t> ReloadingUserLoader::missingSeed(const User& user) const {
  // Runs on every load of the signed-in user: the device is looked up once, and its entry reused.
  const User::Device* own_device =
      GCtx()->IsUID(user.UserIDString())
          ? user.FindDeviceEntryByID(GCtx()->GetOVDeviceIDAllowEmpty(), ShouldAllowRevoked::kNo)
          : nullptr;
  if (!own_device) return std::nullopt;
  return user.GetStateForCache().FirstMissingAccessiblePUK(*own_device);
}

bool ReloadingUserLoader::lackedFromScratch(const User& user) const {
  return user.GetSeqno() == lacking_from_scratch_.load(std::memory_order_relaxed);
}

// A load from scratch of this very chain lacked a seed too, so a second load would bring no more:
// the answer is handed out at once, by a load that may not start from scratch again as by one that
// may. A seed once saved stays with the user, so whichever seed this chain lacks now, that load
// lacked it as well. Only a lack not reported yet is reported.
void ReloadingUserLoader::keepLacking(const ContextPtr& ctx, const User& user,
                                      uint32_t generation) {
  if (firstReportOf(user, generation)) {
    GetTelemetry()->QueueUnexpectedError(ctx, "", v1::UE_PUK_MISSING, MissingSeedError(generation));
  }
}

// A read from the root that was made for a lack alone and failed (the server refused, stalled or
// cut it off, or sent a chain from the root that does not verify) takes nothing from the user that
// the first try verified, on from the tail recorded here: that user stands, with the lack reported.
// The failure counts as that chain's load from scratch, so the cached loads after it do not each
// ask the server to read the whole chain again, which it may refuse, or fail only on its last page,
// every time. A box sent later is taken in by a refresh, as it is for any lack. But where that
// read, or a load beside it, verified links past that user and recorded their tail before failing
// (a revocation of another device, or a new escrow administrator of the account, which the server
// kept back from the first try), the user is from before what this device verified. The user that
// such a load left cached stands in, where it has every tail recorded here and meets the request;
// otherwise the failure is the answer.
UserLoadResult ReloadingUserLoader::afterRetry(const ContextPtr& ctx, const LoadUserArg& arg,
                                               UserLoadResult retried,
                                               std::shared_ptr<const User> lacking) {
  if (!lacking || !retried.IsError() || ctx->IsCanceled()) {
    noteFromScratch(retried);
    return retried;
  }
  if (behindRecordedTail(ctx, *lacking)) {
    if (auto further = cachedCurrent(ctx, arg)) return UserPtr(std::move(further));
    return retried;
  }
  lacking_from_scratch_.store(lacking->GetSeqno(), std::memory_order_relaxed);
  return UserPtr(std::move(lacking));
}

// The inner loader's own rules decide what its cache may answer without the network: not a user
// behind a tail that it knows to be recorded, nor one short of what the request needs. Only how
// recently the user was checked is waived: a user with every tail recorded here is as far on as
// anything that this device verified.
std::shared_ptr<const User> ReloadingUserLoader::cachedCurrent(const ContextPtr& ctx,
                                                               const LoadUserArg& arg) {
  UserLoadResult cached = invokeWithErrorCapture("LoadUserBatch", [&] {
    return inner_->LoadUserSingle(ctx, LoadUserArg(arg).SetNoNetwork(true).SetStaleOK(true));
  });
  if (cached.IsError() || behindRecordedTail(ctx, *cached.GetResult())) return nullptr;
  return cached.GetResult();
}

bool ReloadingUserLoader::behindRecordedTail(const ContextPtr& ctx, const User& user) const {
  try {
    // A link of any of their chains that this device verified (a revocation, a new escrow
    // administrator of the account) is one that `user` lacks.
    return !RecordedTailsLacked(GCtx(), ctx, SigchainStorage(GCtx()), user).empty();
  } catch (...) {
    // Not knowing the tail is no sign that the user has it.
    OV_LOG_ERROR(ctx, "could not read the recorded tails of ", user.UserIDString(), ": ",
                 ExceptionToErrorDesc(std::current_exception()).printf());
    return true;
  }
}

void ReloadingUserLoader::noteFromScratch(const UserLoadResult& answer) {
  if (answer.IsError() || !missingSeed(*answer.GetResult())) return;
  lacking_from_scratch_.store(answer.GetResult()->GetSeqno(), std::memory_order_relaxed);
}

ErrorDesc ReloadingUserLoader::reportMissingSeed(const ContextPtr& ctx, const User& user,
                                                 uint32_t generation) {
  const ErrorDesc error = MissingSeedError(generation);
  if (firstReportOf(user, generation)) {
    GetTelemetry()->QueueUnexpectedError(ctx, "", v1::UE_PUK_MISSING, error);
  }
  return error;
}

// Once for each chain and generation that it lacks: the answers that follow, cached or not, lack it
// too. Where the server sends the box of one lacking generation and the chain stays as it was, the
// next one lacking is a lack of its own.
bool ReloadingUserLoader::firstReportOf(const User& user, uint32_t generation) {
  const Lack lack{.seqno = user.GetSeqno(), .generation = generation};
  const std::lock_guard lock(reported_mutex_);
  if (reported_lacking_ == lack) return false;
  reported_lacking_ = lack;
  return true;
}

bool ReloadingUserLoader::mayReload(const ContextPtr& ctx, const LoadUserArg& arg) {
  return !arg.NoNetwork() && !arg.FromScratch() && !ctx->IsCanceled();
}

bool ReloadingUserLoader::should_reload(const ContextPtr& ctx, const UserLoadError& error,
                                        const LoadUserArg& arg) const {
  const bool is_cached_error = error.failed_at != 0;
  if (!mayReload(ctx, arg) || is_cached_error || error.alike_from_scratch) return false;

  const auto info = error.get_exception_info();
  OV_LOG_INFO(ctx, "checking if error is reloadable: ", error.printf(),
              " exception_type: ", info ? to_string(info->get_exception_type()) : "nullptr");
  return MayStemFromCache(error);
}

void InstallLoaders(GlobalContext* gctx) {
  if (!gctx->HasTailStorage()) gctx->setTailStorage(std::make_shared<TailStorage>(gctx));
  if (!gctx->HasAccountLoader()) gctx->setAccountLoader(std::make_shared<AccountLoader>(gctx));
  if (!gctx->HasUserLoader()) {
    gctx->setUserLoader(
        std::make_shared<ReloadingUserLoader>(gctx, std::make_unique<UserLoader>(gctx)));
  }
}

}  // namespace orvane
