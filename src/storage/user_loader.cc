#include "storage/user_loader.h"

namespace orvane {

UserLoadResult IUserLoader::LoadUserSingle(const ContextPtr& ctx, const LoadUserArg& arg) {
  BatchLoadUserArgs batch;
  batch.Add(arg);
  return LoadUserBatch(ctx, batch).at(arg.GetUID());
}

UserPtr IUserLoader::LoadUser(const ContextPtr& ctx, const LoadUserArg& arg) {
  return LoadUserSingle(ctx, arg).GetResultOrRethrow();
}

}  // namespace orvane
