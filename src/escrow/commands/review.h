// A review on its way through a prompt: the chain's seqno goes out with the prompt, so that the
// decision applies only to what the administrator has been shown.

#pragma once

#include <utility>

#include "core/proto_values.h"
#include "escrow/commands/command.h"

namespace orvane {

// `Request` is a command's record with a DeviceReview in it.
template <typename Request>
WebPromptText MakeReviewPrompt(EscrowCommandType type, Request request, IdentityAndDevices shown) {
  *request.mutable_review()->mutable_seqno() = SeqnoToProto(shown.seqno);
  WebPromptText prompt = MakePrompt(type, protoSerializeToString(request));
  prompt.identity_and_devices = std::move(shown);
  return prompt;
}

// An administrator is not asked a second time if history would be lost.
inline ReviewedIdentity DecisionOf(const client::DeviceReview& review,
                                   const EscrowUIData& ui_data) {
  ReviewedIdentity decision;
  decision.seqno = review.seqno().seqno();
  decision.to_revoke = ui_data.reviewed_device_ids;
  decision.acknowledge_access_loss = true;
  return decision;
}

}  // namespace orvane
