/*
 * Collects the callbacks of the mail library so that a test can look them up by request id.
 * Answers pass through put, which records them and then runs `on_answer`; notices are recorded
 * without running it. The approval of the device has no id and goes to a recorder of its own.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "orvane/mail.h"
#include "testing/host/test_app.h"

namespace orvane::test {

// The host of an IWmail. Answers, and the notices that come with them, go to `answers` under their
// request id.
class MailApp : public TestApp<wmail::IWmailApp> {
 public:
  using Id = const std::string&;
  using Text = ErrorOrResult<std::string>;
  using Metadata = ErrorOrResult<wmail::MetadataDecryptionResponse>;
  using Manifest = ErrorOrResult<std::string, wmail::FingerprintChangedError>;
  using Session = ErrorOrResult<uint64_t, wmail::OnOpenDecrypterSessionV2Error>;
  using Sessions = ErrorOrResult<wmail::DecrypterSessionBatch>;
  using Identity = ErrorOrResult<wmail::EmailIdentityResponse>;
  using Identities = ErrorOrResult<std::vector<wmail::EmailIdentityResponse>>;
  using Seeds = ErrorOrResult<wmail::DivulgeEmailSeedsResponse>;

  using TestApp::TestApp;

  void OnCreateManifestV2(Id id, const Manifest& r) override { put(id, r); }
  void OnOpenDecrypterSessionV2(Id id, const Session& r) override { put(id, r); }
  void OnOpenDecrypterSessionBatch(Id id, const Sessions& r) override { put(id, r); }
  void OnHasIdentityByEmail(Id id, const Identity& r) override { put(id, r); }
  void OnHasIdentityByEmailBatch(Id id, const Identities& r) override { put(id, r); }
  void OnLabelEncrypted(Id id, const Text& r) override { put(id, r); }
  void OnLabelDecrypted(Id id, const Metadata& r) override { put(id, r); }
  // Errors come at two levels: one for the batch as a whole, and one for each label within it.
  void OnLabelDecryptedBatch(Id id, const ErrorOrResult<std::vector<Metadata>>& r) override {
    put(id, r);
  }
  void OnUserSettingEncrypted(Id id, const wmail::UserSettingType& type, const Text& r) override {
    // Recorded before the answer, so that `on_answer`, or whoever sees the answer, already finds
    // the type.
    setting_types.Add(type);
    put(id, r);
  }
  void OnUserSettingDecrypted(Id id, const wmail::UserSettingType& type,
                              const Metadata& r) override {
    setting_types.Add(type);
    put(id, r);
  }
  void OnSubjectEncrypted(Id id, const Text& r) override { put(id, r); }
  void OnSubjectDecrypted(Id id, const Text& r) override { put(id, r); }
  void OnFingerprintVerified(Id id, const Status& r) override { put(id, r); }
  void OnDivulgeEmailSeeds(Id id, const Seeds& r) override { put(id, r); }

  void OnManifestCreated(Id id, const Text& r) override { put(id, r); }
  void OnOpenDecrypterSession(Id id, const ErrorOrResult<uint64_t>& r) override { put(id, r); }
  void NotifyUserKeys(Id id, const ErrorOrResult<wmail::UserKeysAtSeqno>& r) override {
    put(id, r);
  }
  void OnGrantDelegateHistoricalAccess(
      Id id, const ErrorOrResult<wmail::GrantDelegateHistoricalAccessResponse>& r) override {
    put(id, r);
  }

  // Stored under the id that it came with, but not through put: `on_answer` would otherwise run
  // for a notice as though the request had been answered.
  void FingerprintChanged(Id id, const std::vector<wmail::FingerprintChange>& changes) override {
    answers.Put(id, changes);
  }
  void NeedDeviceApproval(Id id, const wmail::NeedDeviceApprovalResponse& approvers) override {
    answers.Put(id, approvers);
  }
  // There is no request id and nothing to keep but the fact, so a null pointer stands for each
  // approval.
  void NotifyDeviceApproved() override { approvals.Add(nullptr); }

  Recorder<std::nullptr_t> approvals{"the approval of this device"};
  Recorder<wmail::UserSettingType> setting_types{"the answer about a setting"};

  // For calling back in: it runs inside the callback, after the answer has been recorded.
  std::function<void(Id)> on_answer;

 private:
  // The answer is stored first, so that `on_answer` can read it or start the next request from its
  // result. An unset `on_answer` is skipped, as calling an empty std::function throws.
  template <typename Answer>
  void put(Id id, const Answer& answer) {
    answers.Put(id, answer);
    if (on_answer) on_answer(id);
  }
};

}  // namespace orvane::test
