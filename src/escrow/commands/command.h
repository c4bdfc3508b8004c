#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "core/logging.h"
#include "core/proto_util.h"
#include "host/contextified.h"
#include "host/task.h"
#include "orvane/escrow.h"
#include "proto/client/escrow.pb.h"

namespace orvane {

class EscrowService;

// The prompt whose confirmation runs the command of `type` on the serialised `request`. It shows
// nothing yet.
WebPromptText MakePrompt(EscrowCommandType type, const std::string& request = "");

// One thing that an escrow administrator can do. Parse turns the web page's input into a prompt,
// and Run carries out a prompt that has been confirmed. An object serves one call, on a worker; all
// that Run needs travels in the prompt. Its GlobalContext is the administrator's.
class IEscrowCommand : public Contextified, public LabelingLogger {
 public:
  struct Confirmation {
    // The command's own record. Throws if there is none or it does not parse.
    template <typename Request>
    Request ParseRequest() const {
      return ParseProtoOrThrow<Request>(requestBytes());
    }
    const std::string& requestBytes() const;

    const std::string& request_id;
    const client::EscrowCommandRequestWrapper& wrapper;
    const EscrowUIData& ui_data;
  };

  explicit IEscrowCommand(EscrowService* service);

  ErrorOrResult<WebPromptText> Parse(const ContextPtr& ctx, const Json::Value& input);
  // The task that tells the host the outcome, failures included; null if nothing is to be said.
  std::unique_ptr<Task> Run(const ContextPtr& ctx, const Confirmation& confirmed);

 protected:
  std::unique_ptr<Task> display(const Confirmation& confirmed,
                                ErrorOrResult<WebPromptText> outcome) const;
  // Fetched afresh. Throws on failure.
  IdentityAndDevices adminIdentity(const ContextPtr& ctx) const;

  // What the host is told if `run` throws: by default, the error.
  virtual std::unique_ptr<Task> onFailure(const ContextPtr& ctx, const Confirmation& confirmed,
                                          const ErrorDesc& error);

  EscrowService* const service_;

 private:
  // Both may throw. The default is for a command that only another's prompt leads to.
  virtual ErrorOrResult<WebPromptText> parse(const ContextPtr& ctx, const Json::Value& input);
  virtual std::unique_ptr<Task> run(const ContextPtr& ctx, const Confirmation& confirmed) = 0;
  // The ConsentPromptData of all that Run answers. False for a step on the way to a decision.
  virtual bool isConsented() const { return true; }
};

}  // namespace orvane
