// The tasks that carry the mail service's answers and notices to IWmailApp.

#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/str_cat.h"
#include "host/callback_task.h"
#include "orvane/mail.h"

namespace orvane::wmail {

// What the log shows of a result. None of these shows a key, a plaintext or a blind copy.
namespace describe {

// A generic lambda, since it has to take a payload of any type; as it captures nothing, it can be
// a template argument of MailTask. The log still tells success from failure, because MailTask
// writes that part itself.
inline constexpr auto Nothing = [](const auto&) { return std::string(); };
// Only its length: the sender's manifest names the blind copies and may hold seeds in the clear.
std::string Manifest(const std::string& manifest);
// The whole ciphertext in URL-safe base64, as its raw bytes need not be printable.
std::string Ciphertext(const std::string& ciphertext);
std::string Session(uint64_t session_id);
// Gives the number of sigchain fingerprints, not the fingerprints themselves.
std::string Identity(const EmailIdentityResponse& identity);
std::string Identities(const std::vector<EmailIdentityResponse>& identities);
// Keeps the order of the items and shows the error of each one that failed, so a partly failed
// batch can be told from the log.
std::string Outcomes(const std::vector<ErrorOrResult<MetadataDecryptionResponse>>& outcomes);
std::string Changes(const std::vector<FingerprintChange>& changes);
std::string Approvers(const NeedDeviceApprovalResponse& approvers);

}  // namespace describe

// Before the callback, whose first argument is the request id and whose last is the payload, it
// writes one log line for each of `kDescribe`.
template <TaskName kName, auto kCallback, unsigned kFlags, auto... kDescribe>
class MailTask : public CallbackTask<kName, kCallback, kFlags> {
  using Base = CallbackTask<kName, kCallback, kFlags>;

 public:
  using Base::Base;

  // The fold runs in the order of `kDescribe`. An empty pack logs nothing, as for
  // NotifyUserKeysTask. OnOpenDecrypterSessionTask has two describers and so writes two lines: for
  // session 7 the first ends in "true result: " and the second in "true result: sessionId=7". On
  // an error both lines carry that error.
  Task::FollowUps Run(const TaskInput& input) override {
    (logCall(input, kDescribe), ...);
    // Comes last, so that the log lines precede whatever the app does and logs within its
    // callback.
    return Base::Run(input);
  }

 private:
  // Needs a callback that takes the request id first and the payload last. Both are read by
  // reference from the task's stored arguments, so logging neither copies nor changes what the
  // callback will receive.
  void logCall(const TaskInput& input, auto describe) const {
    const auto& request_id = std::get<0>(this->args());
    // Counts from the end, so arguments between the request id and the payload would be passed
    // over; with two arguments the index is 2 - 1 = 1.
    const auto& payload = std::get<std::tuple_size_v<typename Base::Args> - 1>(this->args());
    this->log_task(this->Name(), input,
                   StrCat(" call_id: ", request_id, "; is_result: ", text(payload, describe)),
                   LogLevel::kDebug);
  }

  // Takes payloads that are not an ErrorOrResult, and also the result that the overload below has
  // unwrapped, so both get the same "true result: " prefix.
  static std::string text(const auto& result, auto describe) {
    return "true result: " + describe(result);
  }
  // More specialised than the overload above, so the compiler prefers it for an ErrorOrResult with
  // any error type, FingerprintChangedError included, provided that the error has printf().
  template <typename T, typename E>
  static std::string text(const ErrorOrResult<T, E>& outcome, auto describe) {
    // The describer is skipped here: it takes the type of a success, and an error has no such
    // value to pass.
    if (outcome.IsError()) return "false error: " + outcome.GetError().printf();
    // Unwraps the outcome of the request as a whole. In a batch of labels the result is a vector
    // whose items are outcomes too; that vector goes to the general overload, and
    // describe::Outcomes deals with the items.
    return text(outcome.GetResult(), describe);
  }
};

using OnManifestCreatedTask = MailTask<"OnManifestCreatedTask", &IWmailApp::OnManifestCreated,
                                       kNoTaskFlags, describe::Manifest>;
using OnCreateManifestV2Task = MailTask<"OnCreateManifestV2Task", &IWmailApp::OnCreateManifestV2,
                                        kNoTaskFlags, describe::Manifest>;

using OnOpenDecrypterSessionTask =
    MailTask<"OnOpenDecrypterSessionTask", &IWmailApp::OnOpenDecrypterSession, kAllowedInOneshot,
             describe::Nothing, describe::Session>;
using OnOpenDecrypterSessionV2Task =
    MailTask<"OnOpenDecrypterSessionV2Task", &IWmailApp::OnOpenDecrypterSessionV2, kNoTaskFlags,
             describe::Session>;
using OnOpenDecrypterSessionBatchTask =
    MailTask<"OnOpenDecrypterSessionBatchTask", &IWmailApp::OnOpenDecrypterSessionBatch,
             kAllowedInOneshot>;

using OnHasIdentityByEmailTask =
    MailTask<"OnHasIdentityByEmailTask", &IWmailApp::OnHasIdentityByEmail, kNoTaskFlags,
             describe::Identity>;
using OnHasIdentityByEmailBatchTask =
    MailTask<"OnHasIdentityByEmailBatchTask", &IWmailApp::OnHasIdentityByEmailBatch, kNoTaskFlags,
             describe::Identities>;

using OnLabelEncryptedTask = MailTask<"OnLabelEncryptedTask", &IWmailApp::OnLabelEncrypted,
                                      kNoTaskFlags, describe::Ciphertext>;
using OnLabelDecryptedTask = MailTask<"OnLabelDecryptedTask", &IWmailApp::OnLabelDecrypted,
                                      kAllowedInOneshot, describe::Nothing>;
using OnLabelDecryptedBatchTask =
    MailTask<"OnLabelDecryptedBatchTask", &IWmailApp::OnLabelDecryptedBatch, kNoTaskFlags,
             describe::Outcomes>;
using OnUserSettingEncryptedTask =
    MailTask<"OnUserSettingEncryptedTask", &IWmailApp::OnUserSettingEncrypted, kNoTaskFlags,
             describe::Ciphertext>;
using OnUserSettingDecryptedTask =
    MailTask<"OnUserSettingDecryptedTask", &IWmailApp::OnUserSettingDecrypted, kNoTaskFlags,
             describe::Nothing>;
using OnSubjectEncryptedTask = MailTask<"OnSubjectEncryptedTask", &IWmailApp::OnSubjectEncrypted,
                                        kNoTaskFlags, describe::Ciphertext>;
using OnSubjectDecryptedTask = MailTask<"OnSubjectDecryptedTask", &IWmailApp::OnSubjectDecrypted,
                                        kAllowedInOneshot, describe::Nothing>;

using FingerprintsChangedTask = MailTask<"FingerprintsChangedTask", &IWmailApp::FingerprintChanged,
                                         kNoTaskFlags, describe::Changes>;
using NeedDeviceApprovalTask = MailTask<"NeedDeviceApprovalTask", &IWmailApp::NeedDeviceApproval,
                                        kNoTaskFlags, describe::Approvers>;

using OnFingerprintVerifiedTask =
    MailTask<"OnFingerprintVerifiedTask", &IWmailApp::OnFingerprintVerified, kNoTaskFlags,
             describe::Nothing>;
using NotifyUserKeysTask = MailTask<"NotifyUserKeysTask", &IWmailApp::NotifyUserKeys, kNoTaskFlags>;
using OnGrantDelegateHistoricalAccessTask =
    MailTask<"OnGrantDelegateHistoricalAccessTask", &IWmailApp::OnGrantDelegateHistoricalAccess,
             kNoTaskFlags, describe::Nothing>;
using OnDivulgeEmailSeedsTask = MailTask<"OnDivulgeEmailSeedsTask", &IWmailApp::OnDivulgeEmailSeeds,
                                         kNoTaskFlags, describe::Nothing>;

}  // namespace orvane::wmail
