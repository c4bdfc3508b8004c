#include "storage/user_loader.h"

#include <utility>

namespace orvane {

UserLoadResult IUserLoader::loadOne(const ContextPtr& ctx, const LoadUserArg& arg) {
  BatchLoadUserArgs batch;
  batch.Add(arg);
  UserLoadResults answers = LoadUserBatch(ctx, batch);
  return std::move(answers.at(batch.begin()->first));
}

UserPtr IUserLoader::LoadUser(const ContextPtr& ctx, const LoadUserArg& arg) {
  return LoadUserSingle(ctx, arg).GetResultOrRethrow();
}

}  // namespace orvane
