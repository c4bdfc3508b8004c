/*
 * Computes a loaded user's fingerprint and hands it, reason included, to the signed-in user's
 * inbox before the reason is dropped for the caller.
 */
#include "user/user_fingerprint.h"

#include "storage/sigchain_inbox.h"
#include "user/user.h"

namespace orvane {

FingerprintAndCtime LoadUserSigchainFingerprint(const ContextPtr& ctx, const User& user) {
  const FingerprintAndCtimeWithReason fingerprint = user.ComputeFingerprint();
  ObserveFingerprintForUser(ctx, user, fingerprint);
  return fingerprint.WithoutReason();
}

void ObserveFingerprintForUser(const ContextPtr& ctx, const User& user,
                               const FingerprintAndCtimeWithReason& fingerprint) {
  if (!user.Self() || !user.GCtx()->HasSigchainInbox()) return;
  SigchainInbox& inbox = *user.GCtx()->GetSigchainInbox();
  // Both the user's and the account's chain positions go along; a false result leaves the
  // notifications unflushed.
  if (inbox.ObserveFingerprint(ctx, user.GetSeqno(), user.AccountSeqno(), fingerprint)) {
    inbox.FlushNotifications(ctx, user, nullptr);
  }
}

}  // namespace orvane
