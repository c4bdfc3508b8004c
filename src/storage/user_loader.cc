#include "storage/user_loader.h"

#include <utility>

namespace orvane {

UserLoadResult IUserLoader::LoadUserSingle(const ContextPtr& ctx, LoadUserArg&& arg) {
  BatchLoadUserArgs batch;
  batch.Add(std::move(arg));
  UserLoadResults answers = LoadUserBatch(ctx, batch);
  return std::move(answers.at(batch.begin()->first));
}

UserPtr IUserLoader::LoadUser(const ContextPtr& ctx, LoadUserArg&& arg) {
  return LoadUserSingle(ctx, std::move(arg)).GetResultOrRethrow();
}

}  // namespace orvane
