#include "storage/user_loader.h"

#include <utility>

#include "sigchain/refusal.h"

namespace orvane {

UserLoadResult IUserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  BatchLoadUserArgs batch;
  batch.Add(arg);
  UserLoadResults answers = LoadUserBatch(ctx, batch);
  return std::move(answers.at(batch.begin()->first));
}

UserPtr IUserLoader::LoadUser(const ContextPtr& ctx, const LoadUserArg& arg) {
  UserLoadResult loaded = LoadUserSingle(ctx, arg);
  // A refused answer stays a refusal for a load that needed this user, so that it is not taken
  // for that load's own failure.
  if (loaded.IsError() && sigchain_utils::ForkRefused::Describes(loaded.GetError())) {
    throw sigchain_utils::ForkRefused(loaded.GetError());
  }
  return std::move(loaded).GetResultOrRethrow();
}

}  // namespace orvane
