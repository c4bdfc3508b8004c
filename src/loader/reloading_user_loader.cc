#include "loader/reloading_user_loader.h"

#include "core/exceptions.h"
#include "loader/account_loader.h"
#include "loader/user_loader.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/events.pb.h"
#include "sigchain/refusal.h"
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

}  // namespace

ReloadingUserLoader::ReloadingUserLoader(GlobalContext* gctx, std::unique_ptr<IUserLoader> inner)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "ReloadingUserLoader"),
      inner_(std::move(inner)) {}

UserLoadResults ReloadingUserLoader::LoadUserBatch(const ContextPtr& ctx,
                                                   const BatchLoadUserArgs& args) {
  UserLoadResults answers = inner_->LoadUserBatch(ctx, args);

  BatchLoadUserArgs retries;
  for (auto& [uid, answer] : answers) {
    const LoadUserArg& arg = args.at(uid);
    std::shared_ptr<const User> lacking;
    if (!answer.IsError()) {
      const std::optional<uint32_t> missing = missingSeed(*answer.GetResult());
      if (!missing || keepsAnswerLacking(ctx, *answer.GetResult(), arg)) continue;
      lacking = answer.GetResult();
      answer = reportMissingSeed(ctx, *lacking, *missing);
    }
    if (!should_reload(ctx, answer.GetError(), arg)) continue;
    if (lacking && lackedFromScratch(*lacking)) {
      answer = UserPtr(std::move(lacking));
    } else {
      retries.Add(LoadUserArg(arg).SetFromScratch(true));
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
    for (const auto& [uid, arg] : retries) answers.insert_or_assign(uid, failed);
    return answers;
  }
  for (auto& [uid, answer] : retried) {
    noteFromScratch(answer);
    answers.insert_or_assign(uid, std::move(answer));
  }
  return answers;
}

UserLoadResult ReloadingUserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  UserLoadResult answer = inner_->LoadUserSingle(ctx, arg);
  std::shared_ptr<const User> lacking;
  if (!answer.IsError()) {
    const std::optional<uint32_t> missing = missingSeed(*answer.GetResult());
    if (!missing || keepsAnswerLacking(ctx, *answer.GetResult(), arg)) return answer;
    lacking = answer.GetResult();
    answer = reportMissingSeed(ctx, *lacking, *missing);
  }
  if (!should_reload(ctx, answer.GetError(), arg)) return answer;
  if (lacking && lackedFromScratch(*lacking)) return UserPtr(std::move(lacking));
  // As in a batch, the second try's failure is the answer.
  UserLoadResult reloaded = invokeWithErrorCapture("LoadUserBatch", [&] {
    return inner_->LoadUserSingle(ctx, LoadUserArg(arg).SetFromScratch(true));
  });
  noteFromScratch(reloaded);
  return reloaded;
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

// Such an answer would be reported, refused and then handed out all the same, as the load from
// scratch of the same chain was: it is handed out at once.
bool ReloadingUserLoader::keepsAnswerLacking(const ContextPtr& ctx, const User& user,
                                             const LoadUserArg& arg) const {
  return lackedFromScratch(user) && mayReload(ctx, arg);
}

void ReloadingUserLoader::noteFromScratch(const UserLoadResult& answer) {
  if (answer.IsError() || !missingSeed(*answer.GetResult())) return;
  lacking_from_scratch_.store(answer.GetResult()->GetSeqno(), std::memory_order_relaxed);
}

ErrorDesc ReloadingUserLoader::reportMissingSeed(const ContextPtr& ctx, const User& user,
                                                 uint32_t generation) {
  // The error that listing the device's keys would have thrown.
  const ErrorDesc error =
      invokeWithErrorCapture("LoadUserBatch", [&] {
        OV_THROW_AS("GetAccessiblePUKs", kTransient, kUserKeys, "missing PUK gen=", generation,
                    ", expected it to be accessible");
      }).GetError();
  // Once for each chain that lacks it: the answers that follow, cached or not, lack it too.
  if (reported_lacking_.exchange(user.GetSeqno(), std::memory_order_relaxed) != user.GetSeqno()) {
    GetTelemetry()->QueueUnexpectedError(ctx, "", v1::UE_PUK_MISSING, error);
  }
  return error;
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
