// The voicemail callbacks that reach the host through its main thread. An escrowee's Manager takes
// all of them.

#pragma once

#include "host/callback_task.h"
#include "orvane/escrow.h"
#include "orvane/voicemail.h"

namespace orvane::voicemail {

using OnOpenDecryptionSessionTask =
    CallbackTask<"OnOpenDecryptionSessionTask", &IVoicemailApp::OnOpenDecryptionSession,
                 kAllowedInOneshot>;
using OnOpenDecryptionSessionBatchTask =
    CallbackTask<"OnOpenDecryptionSessionBatchTask", &IVoicemailApp::OnOpenDecryptionSessionBatch,
                 kAllowedInOneshot>;
using OnCanDecryptTask =
    CallbackTask<"OnCanDecryptTask", &IVoicemailApp::OnCanDecrypt, kAllowedInOneshot>;
using CancelReadCiphertextTask =
    CallbackTask<"CancelReadCiphertextTask", &IVoicemailDecryptionApp::CancelReadCiphertext,
                 kAllowedInOneshot>;

// A callback that the voicemail and the escrow service both make, each to its own host. `kWhere`
// names it in the error for any other source application.
template <TaskName kName, auto kCallback, TaskName kWhere = kName>
class SessionTask : public CallbackTask<kName, kCallback, kAllowedInOneshot> {
 public:
  using CallbackTask<kName, kCallback, kAllowedInOneshot>::CallbackTask;

  Task::FollowUps Run(const TaskInput& input) override {
    this->CallOn(host(input));
    return {};
  }

 private:
  IVoicemailDecryptionApp& host(const TaskInput& input) const {
    const SourceApplication app = this->GetCtx()->GetSrcApp();
    if (app == SourceApplication::OV_VOICEMAIL) return *input.GetVoicemailApp();
    if (app == SourceApplication::OV_ESCROW_SERVICE) return *input.GetWexaAppEscrowService();
    this->throwUnexpectedSourceApp(kWhere.text);
  }
};

using ReadCiphertextTask =
    SessionTask<"ReadCiphertextTask", &IVoicemailDecryptionApp::ReadCiphertext, "ReadCiphertext">;
using OnReadPlaintextTask =
    SessionTask<"OnReadPlaintextTask", &IVoicemailDecryptionApp::OnReadPlaintext>;
using OnGetPlaintextLengthTask =
    SessionTask<"OnGetPlaintextLengthTask", &IVoicemailDecryptionApp::OnGetPlaintextLength>;
using OnGetCiphertextRangeTask =
    SessionTask<"OnGetCiphertextRangeTask", &IVoicemailDecryptionApp::OnGetCiphertextRange,
                "OnGetCiphertextRange">;
using OnCloseDecryptionSessionTask =
    SessionTask<"OnCloseDecryptionSessionTask", &IVoicemailDecryptionApp::OnCloseDecryptionSession>;

}  // namespace orvane::voicemail
