/*
 * Runs the steps by which an admin reviews their identity and devices, directly or by way of a
 * backup key. Each run acts on a Confirmation and ends by displaying the next prompt. The direct
 * path goes from the review prompt to success; a new backup key is generated and shown before that
 * same review. A typed key is checked first, then travels inside the request of its own review
 * prompt. Failed results are rethrown, so no step moves on to its next prompt after one.
 */
#include "escrow/commands/admin_commands.h"

#include "escrow/commands/review.h"
#include "keys/backup_key.h"
#include "net/orvaned_client.h"
#include "storage/user_loader.h"
#include "user/user_actor.h"

namespace orvane {

using enum EscrowCommandType;

// The JSON argument is ignored: the prompt depends only on the admin's identity as read now.
// EABackupKeyGeneratedCommand relies on this when it passes an empty value.
ErrorOrResult<WebPromptText> EAReviewCommand::parse(const ContextPtr& ctx, const Json::Value&) {
  return MakeReviewPrompt(EA_REVIEW, client::EAReviewRequest(), adminIdentity(ctx));
}

std::unique_ptr<Task> EAReviewCommand::run(const ContextPtr& ctx, const Confirmation& confirmed) {
  const auto request = confirmed.ParseRequest<client::EAReviewRequest>();
  const IUserActor& actor = *GCtx()->GetUserActor();
  // The decision joins the review held in the confirmed request with what was entered in the UI.
  // The rethrow must precede the SUCCESS prompt, or a failed review would be shown as done.
  actor
      .ReviewIdentityAndDevices(ctx, DecisionOf(request.review(), confirmed.ui_data),
                                /*escrow_action=*/false, /*admin_key=*/std::nullopt)
      .GetResultOrRethrow();
  return display(confirmed, MakePrompt(SUCCESS));
}

std::unique_ptr<Task> EAGenerateBackupKeyCommand::run(const ContextPtr& ctx,
                                                      const Confirmation& confirmed) {
  WebPromptText prompt = MakePrompt(EA_BACKUPKEY_GENERATED);
  prompt.generated_backup_key =
      GCtx()->GetUserActor()->GenerateBackupKeyToShow(ctx).GetResultOrRethrow();
  return display(confirmed, std::move(prompt));
}

std::unique_ptr<Task> EABackupKeyGeneratedCommand::run(const ContextPtr& ctx,
                                                       const Confirmation& confirmed) {
  // Builds the review prompt through a temporary command on the same service, so the identity is
  // read at this step and not carried over from when the key was generated.
  return display(confirmed, EAReviewCommand(service_).Parse(ctx, Json::Value()));
}

std::unique_ptr<Task> EAInputBackupKeyCommand::run(const ContextPtr& ctx,
                                                   const Confirmation& confirmed) {
  const std::string& typed = confirmed.ui_data.backup_key_text;
  const UserID uid = GCtx()->GetUID();
  // The key id is derived from the typed text together with the user and cloud ids, and then
  // looked up among the user's devices. The device found is not used: the lookup is there for its
  // exception, which stops a bad key before the review prompt is made.
  const auto signing_key = BackupKeyData::ParseSigningKID(typed, uid, GetOVClient()->GetCloudID());
  IdentityAndDevices identity = adminIdentity(ctx);
  // Throws for a key that is foreign or revoked.
  GetUserLoader()
      ->LoadUser(ctx, LoadUserArg(uid))
      ->find_device_by_signing_kid(signing_key, ShouldAllowRevoked::kNo, ShouldAllowRotated::kNo);

  client::EAReviewFromBackupKey request;
  // EAReviewFromBackupKeyCommand::run reads the key back from this request, so it has to be set
  // before the prompt is built.
  request.set_backup_key(typed);
  return display(confirmed,
                 MakeReviewPrompt(EA_REVIEW_FROM_BACKUP_KEY, request, std::move(identity)));
}

std::unique_ptr<Task> EAReviewFromBackupKeyCommand::run(const ContextPtr& ctx,
                                                        const Confirmation& confirmed) {
  const auto request = confirmed.ParseRequest<client::EAReviewFromBackupKey>();
  const ReviewedIdentity decision = DecisionOf(request.review(), confirmed.ui_data);
  const IUserActor& actor = *GCtx()->GetUserActor();
  actor
      .ReviewFromBackupKey(ctx, request.backup_key(), decision.seqno, decision.to_revoke,
                           decision.acknowledge_access_loss, /*require_reviewed=*/false)
      .GetResultOrRethrow();
  return display(confirmed, MakePrompt(SUCCESS));
}

std::unique_ptr<Task> EAReviewFromBackupKeyCommand::onFailure(const ContextPtr&,
                                                              const Confirmation& confirmed,
                                                              const ErrorDesc& error) {
  // Having nothing to approve counts as done and gives the same prompt as a completed run; any
  // other error is displayed as it is.
  if (error.get_error_code() != ErrorCode::kNothingToApprove) return display(confirmed, error);
  return display(confirmed, MakePrompt(SUCCESS));
}

}  // namespace orvane
