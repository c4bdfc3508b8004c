// Discovery searches nothing: it carries a query through the administrator's consent and hands it
// back to the host.

#pragma once

#include "core/exceptions.h"
#include "core/json.h"
#include "escrow/commands/command.h"
#include "escrow/tasks.h"

namespace orvane {

template <EscrowCommandType kType, typename Request, typename ResultTask, TaskName kSubject>
class DiscoveryCommand final : public IEscrowCommand {
 public:
  using IEscrowCommand::IEscrowCommand;

 private:
  ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input) override {
    constexpr char kQueryKey[] = "discovery_query";
    if (!input.isMember(kQueryKey)) {
      OV_LOG_AS(*this, "operator()", ctx, kError, "invalid input json: ", json::to_string(input));
      OV_THROW_AS("operator()", kGeneric, kJsonGetValue, kQueryKey, " key missing");
    }
    Request request;
    request.set_discovery_query(input[kQueryKey].asString());
    return MakePrompt(kType, protoSerializeToString(request));
  }

  std::unique_ptr<Task> run(const ContextPtr&, const Confirmation& confirmed) override {
    const auto request = confirmed.ParseRequest<Request>();
    if (request.discovery_query().empty()) {
      OV_THROW_AS("Run", kGeneric, kJsonGetValue, "no ", kSubject.text, " query found");
    }
    return std::make_unique<ResultTask>(confirmed.request_id, request.discovery_query(),
                                        ConsentPromptData{.consented = true});
  }
};

using EmailDiscoveryCommand =
    DiscoveryCommand<EscrowCommandType::EMAIL_DISCOVERY, client::EmailDiscoveryRequest,
                     EmailDiscoveryTask, "email">;
using VoicemailDiscoveryCommand =
    DiscoveryCommand<EscrowCommandType::VOICEMAIL_DISCOVERY, client::VoicemailDiscoveryRequest,
                     VoicemailDiscoveryTask, "voicemail">;

}  // namespace orvane
