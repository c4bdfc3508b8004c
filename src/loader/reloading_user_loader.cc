#include "loader/reloading_user_loader.h"

#include "core/exceptions.h"
#include "loader/account_loader.h"
#include "loader/user_loader.h"
#include "net/telemetry.h"
#include "proto/orvaned/v1/events.pb.h"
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
    std::shared_ptr<const User> lacking;
    if (!answer.IsError()) {
      const auto missing = reportMissingSeeds(ctx, *answer.GetResult());
      if (!missing) continue;
      lacking = answer.GetResult();
      answer = *missing;
    }
    if (!should_reload(ctx, answer.GetError(), args.at(uid))) continue;
    if (lacking && lackedFromScratch(*lacking)) {
      answer = UserPtr(std::move(lacking));
    } else {
      retries.Add(LoadUserArg(args.at(uid)).SetFromScratch(true));
    }
  }

  if (retries.empty()) return answers;
  for (auto& [uid, answer] : inner_->LoadUserBatch(ctx, retries)) {
    noteFromScratch(answer);
    answers.insert_or_assign(uid, std::move(answer));
  }
  return answers;
}

UserLoadResult ReloadingUserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  UserLoadResult answer = inner_->LoadUserSingle(ctx, arg);
  std::shared_ptr<const User> lacking;
  if (!answer.IsError()) {
    auto missing = reportMissingSeeds(ctx, *answer.GetResult());
    if (!missing) return answer;
    lacking = answer.GetResult();
    answer = std::move(*missing);
  }
  if (!should_reload(ctx, answer.GetError(), arg)) return answer;
  if (lacking && lackedFromScratch(*lacking)) return UserPtr(std::move(lacking));
  UserLoadResult reloaded = inner_->LoadUserSingle(ctx, LoadUserArg(arg).SetFromScratch(true));
  noteFromScratch(reloaded);
  return reloaded;
}

account_sigchain::State ReloadingUserLoader::LoadAccountChain(const ContextPtr& ctx,
                                                              const std::string& account_id,
                                                              const UserID& uid,
                                                              bool force_latest) {
  return inner_->LoadAccountChain(ctx, account_id, uid, force_latest);
}

bool ReloadingUserLoader::lacksSeeds(const User& user) const {
  // Runs on every load of the signed-in user: the device is looked up once, and its entry reused.
  const User::Device* own_device =
      GCtx()->IsUID(user.UserIDString())
          ? user.FindDeviceEntryByID(GCtx()->GetOVDeviceIDAllowEmpty(), ShouldAllowRevoked::kNo)
          : nullptr;
  return own_device && !user.HasAccessiblePUKs(*own_device);
}

bool ReloadingUserLoader::lackedFromScratch(const User& user) const {
  return user.GetSeqno() == lacking_from_scratch_.load(std::memory_order_relaxed);
}

void ReloadingUserLoader::noteFromScratch(const UserLoadResult& answer) {
  if (answer.IsError() || !lacksSeeds(*answer.GetResult())) return;
  lacking_from_scratch_.store(answer.GetResult()->GetSeqno(), std::memory_order_relaxed);
}

std::optional<ErrorDesc> ReloadingUserLoader::reportMissingSeeds(const ContextPtr& ctx,
                                                                 const User& user) const {
  if (!lacksSeeds(user)) return std::nullopt;

  // This is asked only for the error, which names the generation.
  const auto seeds =
      invokeWithErrorCapture("LoadUserBatch", [&] { return user.GetAccessiblePUKs(); });
  if (!seeds.IsError()) return std::nullopt;
  GetTelemetry()->QueueUnexpectedError(ctx, "", v1::UE_PUK_MISSING, seeds.GetError());
  return seeds.GetError();
}

bool ReloadingUserLoader::should_reload(const ContextPtr& ctx, const UserLoadError& error,
                                        const LoadUserArg& arg) const {
  const bool is_cached_error = error.failed_at != 0;
  if (arg.NoNetwork() || arg.FromScratch() || ctx->IsCanceled() || is_cached_error) return false;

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
