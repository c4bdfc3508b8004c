#include "escrow/commands/escrowee_commands.h"

#include <gsl/util>

#include "core/json.h"
#include "escrow/commands/review.h"
#include "escrow/escrow_service.h"
#include "escrow/escrowees.h"
#include "user/email_key_finder.h"
#include "user/user_actor.h"

namespace orvane {
namespace {

using enum EscrowCommandType;

std::string NonEmpty(const char* name, const std::string& value) {
  if (value.empty()) OV_THROW_AS("Run", kGeneric, kNone, name, " must not be empty");
  return value;
}

IdentityAndDevices IdentityOf(const Escrowees::Acting& escrowee) {
  return UserActor(escrowee.gctx()).GetIdentityAndDevices(escrowee.ctx, {}).GetResultOrRethrow();
}

const wmail::EmailEntity& EntityOf(const NormalizedWmailAddress& address,
                                   const wmail::IEmailKeyFinder::EntitiesByAddress& found) {
  return wmail::find_entity_by_email(address, found.at(address).GetResultOrRethrow());
}

FingerprintInfo FingerprintOf(const wmail::EmailEntity& entity) {
  return {entity.get_fingerprint(), entity.get_fingerprint_time()};
}

}  // namespace

ErrorOrResult<WebPromptText> EscroweeAccountRecoveryCommand::parse(const ContextPtr& ctx,
                                                                   const Json::Value& input) {
  client::EscroweeReviewRequest request;
  request.set_escrowee_uid(json::getStringFromObject(input, "uid"));
  const auto escrowee = service_->escrowees().ActAs(ctx, UserID(request.escrowee_uid()));
  WebPromptText prompt = MakeReviewPrompt(ACCOUNT_RECOVERY, request, IdentityOf(escrowee));
  service_->escrowees().RetainGCtxForCommand(escrowee.lease);
  return prompt;
}

std::unique_ptr<Task> EscroweeAccountRecoveryCommand::run(const ContextPtr& ctx,
                                                          const Confirmation& confirmed) {
  const auto request = confirmed.ParseRequest<client::EscroweeReviewRequest>();
  const UserID uid(NonEmpty("escrowee_uid", request.escrowee_uid()));
  // The prompt's hold goes whatever the outcome; once the lease below goes too, so do the keys.
  Escrowees& escrowees = service_->escrowees();
  const auto release = gsl::finally([&] { escrowees.ReleaseGCtxForCommand(ctx, uid); });
  const auto escrowee = escrowees.ActAs(ctx, uid);

  UserActor(escrowee.gctx())
      .ReviewIdentityAndDevices(escrowee.ctx, DecisionOf(request.review(), confirmed.ui_data),
                                /*escrow_action=*/false, ctx->GetDeviceKey())
      .GetResultOrRethrow();
  WebPromptText prompt = MakePrompt(SUCCESS);
  prompt.identity_and_devices = IdentityOf(escrowee);
  return display(confirmed, std::move(prompt));
}

ErrorOrResult<WebPromptText> GrantDelegationAccessCommand::parse(const ContextPtr& ctx,
                                                                 const Json::Value& input) {
  const NormalizedWmailAddress from(json::getStringFromObject(input, "delegator_email"));
  const NormalizedWmailAddress to(json::getStringFromObject(input, "delegatee_email"));
  const KeyFindOptions latest = KeyFindOptions().SetForceLatest();
  const auto found =
      GCtx()->GetEmailKeyFinder()->GetEntityFromEmailBatch(ctx, {{from, latest}, {to, latest}});
  const wmail::EmailEntity& delegator = EntityOf(from, found);
  const wmail::EmailEntity& delegatee = EntityOf(to, found);

  client::GrantDelegationAccessRequest request;
  request.set_delegator_uid(delegator.get_entity_id().id());
  request.set_delegatee_email(to.str());
  request.set_delegator_fingerprint(delegator.get_fingerprint());
  request.set_delegatee_fingerprint(delegatee.get_fingerprint());

  WebPromptText prompt = MakePrompt(GRANT_DELEGATION_ACCESS, protoSerializeToString(request));
  prompt.delegator_email = from.str();
  prompt.delegatee_email = to.str();
  prompt.delegator_fingerprint = FingerprintOf(delegator);
  prompt.delegatee_fingerprint = FingerprintOf(delegatee);
  return prompt;
}

std::unique_ptr<Task> GrantDelegationAccessCommand::run(const ContextPtr& ctx,
                                                        const Confirmation& confirmed) {
  const auto request = confirmed.ParseRequest<client::GrantDelegationAccessRequest>();
  const UserID uid(NonEmpty("delegator_uid", request.delegator_uid()));
  const std::string delegatee = NonEmpty("delegatee_email", request.delegatee_email());
  const auto delegator = service_->escrowees().ActAs(ctx, uid);
  UserActor(delegator.gctx())
      .GrantDelegateHistoricalAccess(delegator.ctx, delegatee, request.delegatee_fingerprint(),
                                     ctx->GetDeviceKey())
      .GetResultOrRethrow();
  return display(confirmed, MakePrompt(SUCCESS));
}

}  // namespace orvane
