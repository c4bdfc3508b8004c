/*
 * Seals a batch of per-group keys for a batch of users, one user at a time, so that one user's
 * failure does not cost the others their boxes. Load errors and exceptions from sealing go to
 * telemetry through report, and the loop goes on. The tails returned tell the caller which users
 * were served.
 */
#include "user/pgk_boxer.h"

#include <exception>

#include "core/exceptions.h"
#include "core/proto_values.h"
#include "net/orvaned_client.h"
#include "net/telemetry.h"
#include "user/user.h"

namespace orvane {
namespace {

// The post-quantum encryption key is asked for even when the caller boxes with classical_only,
// since that flag does not reach this function.
BatchLoadUserArgs loadArgsFor(const std::vector<UserID>& users) {
  BatchLoadUserArgs args;
  for (const UserID& uid : users)
    args.Add(LoadUserArg(uid).AddNeedPQKeyType(v1::PUK_PQ_ENCRYPTION));
  return args;
}

v1::UserIDAndTailHash tailOf(const User& user) {
  v1::UserIDAndTailHash tail;
  *tail.mutable_uid() = ToProto(user.GetUserID());
  *tail.mutable_user_tail_hash() = user.TailLinkHash();
  return tail;
}

}  // namespace

PGKBoxer::PGKBoxer(GlobalContext* gctx)
    : Contextified(gctx), LabelingLogger(GetLog(), "PGKBoxer") {}

std::vector<v1::UserIDAndTailHash> PGKBoxer::box_for_users(const ContextPtr& ctx, const PUK& sender,
                                                           const std::vector<UserID>& users,
                                                           const std::vector<PGK>& keys,
                                                           v1::PerGroupKeySeedBoxes& boxes,
                                                           bool classical_only) const {
  const Curve25519KeyPair sender_key = sender.X25519();
  std::vector<v1::UserIDAndTailHash> boxed;
  for (const auto& [uid, loaded] : GetUserLoader()->LoadUserBatch(ctx, loadArgsFor(users))) {
    if (loaded.IsError()) {
      const ErrorDesc& error = loaded.GetError();
      report(ctx, uid, error);
      OV_LOG_INFO(
          ctx, "Loading user with uid: ", uid, " failed with error code: ", error.get_error_code(),
          " and error message: ", error.get_error_msg(), ". Continuing boxing for other users...");
      continue;
    }

    const User& user = *loaded.GetResult();
    // Thrown outside the try below, so a user of another cloud ends the whole call instead of
    // being passed over.
    if (user.GetCloudID() != GetOVClient()->GetCloudID()) {
      OV_THROW(kGeneric, kGroupKeys, "cannot box pgk for user in a different cloud");
    }
    try {
      const auto receiver = user.GetLatestPUKPublicHalf(/*allow_stranded=*/true);
      // A user without a per-user key is logged but not sent to telemetry.
      if (!receiver) {
        OV_LOG_INFO(ctx, "Receiver key does not have any PUKs for user with uid: ", uid);
        continue;
      }
      // The right side of the assignment is evaluated first, so a throw from BoxForMember adds no
      // empty box for that key.
      for (const PGK& key : keys) {
        *boxes.add_boxes() = key.BoxForMember(sender_key, *receiver, uid, classical_only);
      }
      boxed.push_back(tailOf(user));
    } catch (...) {
      report(ctx, uid, ExceptionToErrorDesc(__func__, std::current_exception()));
    }
  }
  return boxed;
}

void PGKBoxer::report(const ContextPtr& ctx, const UserID& uid, const ErrorDesc& error) const {
  GetTelemetry()->QueueUnexpectedError(ctx, uid.str(), v1::UE_PGK_USER_BOX, error);
}

}  // namespace orvane
