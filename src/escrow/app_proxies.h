// The hosts of everything that runs as an escrowee. They pass on to the escrow host what concerns
// it, on the thread that calls them, and drop it after the escrow service's Uninit. The escrow host
// may end a proxy's life from a callback, so passing on is the last thing that each does. What the
// escrow host throws from a decryption session's callback reaches that session, which answers the
// request with it as it does for a voicemail host; the other callbacks' failures go to
// OnOrvaneError.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "escrow/escrow_host.h"
#include "escrow/escrowed_instances.h"
#include "keys/mail/address.h"
#include "mail/service/wmail.h"
#include "voicemail/voicemail.h"

namespace orvane {

// One mail instance serves all of an escrowee's addresses: their runtime's Manager has room for one
// mail host, and its pool stops mail's jobs all at once.
struct WmailKind {
  using Key = UserID;
  using SessionID = uint64_t;
  using Service = wmail::Wmail;

  static constexpr char kInvalidSession[] = "Invalid DecrypterSessionID: ";
  static constexpr char kNotInitialized[] = "wmail not initialized";
  static constexpr char kAlreadyUsed[] =
      "BUG: email was already used after creating Wmail instance";
};

struct VoicemailKind {
  using Key = UserID;
  using SessionID = std::string;
  using Service = voicemail::Voicemail;

  static constexpr char kInvalidSession[] = "Invalid SessionID: ";
  static constexpr char kNotInitialized[] = "voicemail not initialized";
  static constexpr char kAlreadyUsed[] =
      "BUG: uid was already used after creating Voicemail instance";
};

using WmailInstances = EscrowedInstances<WmailKind>;
using VoicemailInstances = EscrowedInstances<VoicemailKind>;
using EscrowedWmail = WmailInstances::Entry;
using EscrowedVoicemail = VoicemailInstances::Entry;

// By itself, the host of an escrowee for whom only commands are run.
class EscrowServiceAppCommonProxy : public virtual IAppCommon {
 public:
  explicit EscrowServiceAppCommonProxy(std::shared_ptr<const EscrowHost> host)
      : host_(std::move(host)) {}

  void OnOrvaneError(const ErrorDesc& error) override;
  void OnOrvaneLog(const std::string& line, const LogLevel& level) override;
  void RunOnMainThread(const std::function<void()>& fn) override;

 protected:
  const EscrowHost& host() const { return *host_; }

 private:
  const std::shared_ptr<const EscrowHost> host_;
};

class EscrowServiceWmailAppProxy final : public EscrowServiceAppCommonProxy,
                                         public wmail::IWmailApp {
 public:
  EscrowServiceWmailAppProxy(std::shared_ptr<const EscrowHost> host,
                             std::weak_ptr<WmailInstances> instances, UserID uid)
      : EscrowServiceAppCommonProxy(std::move(host)),
        instances_(std::move(instances)),
        uid_(std::move(uid)) {}

  void OnOpenDecrypterSessionBatch(
      const std::string& request_id,
      const ErrorOrResult<wmail::DecrypterSessionBatch>& result) override;
  void NotifyUserKeys(const std::string&, const ErrorOrResult<wmail::UserKeysAtSeqno>&) override {}

 private:
  const std::weak_ptr<WmailInstances> instances_;
  const UserID uid_;
};

class EscrowServiceVoicemailAppProxy final : public EscrowServiceAppCommonProxy,
                                             public voicemail::IVoicemailApp {
 public:
  EscrowServiceVoicemailAppProxy(std::shared_ptr<const EscrowHost> host,
                                 std::weak_ptr<VoicemailInstances> instances, UserID uid)
      : EscrowServiceAppCommonProxy(std::move(host)),
        instances_(std::move(instances)),
        uid_(std::move(uid)) {}

  // `batch` is the name under which the escrow service asked for it (VoicemailInstances::Reserve).
  void OnOpenDecryptionSessionBatch(
      const std::string& batch,
      const ErrorOrResult<std::vector<voicemail::OpenDecryptionSessionResponse>>& result) override;
  void OnCanDecrypt(const std::string& request_id,
                    const ErrorOrResult<voicemail::CanDecryptResponse>& result) override;

  void ReadCiphertext(const std::string& session_id, const std::string& call_id, uint64_t offset,
                      uint64_t length) override;
  void CancelReadCiphertext(const std::string& session_id, const std::string& call_id) override;
  void OnReadPlaintext(const std::string& session_id, const std::string& request_id,
                       const ErrorOrResult<voicemail::ReadPlaintextResult>& result) override;
  void OnGetPlaintextLength(const std::string& session_id, const std::string& request_id,
                            const ErrorOrResult<uint64_t>& result) override;
  void OnGetCiphertextRange(
      const std::string& session_id, const std::string& request_id,
      const ErrorOrResult<voicemail::GetCiphertextRangeResult>& result) override;
  void OnCloseDecryptionSession(const std::string& session_id, const std::string& request_id,
                                const Status& result) override;

 private:
  const std::weak_ptr<VoicemailInstances> instances_;
  const UserID uid_;
};

}  // namespace orvane
