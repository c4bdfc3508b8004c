#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orvane/module/voicemail.h"
#include "orvane/voicemail.h"

namespace WxJqHvCryptoNS {

// What the voicemail and escrow bridges share: the calls on a decryption session, and its
// callbacks. Called on any thread.
class SessionBridge : public virtual IWxHvVoicemailDecryptionSession,
                      public virtual orvane::voicemail::IVoicemailDecryptionApp {
 public:
  void ReadPlaintext(const Kvq::CStringT& session_id, const Kvq::CStringT& request, uint64_t offset,
                     uint64_t length) override;
  bool CancelReadPlaintext(const Kvq::CStringT& session_id, const Kvq::CStringT& request) override;
  bool OnReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id,
                        int32_t success, const std::string& ciphertext) override;
  void GetPlaintextLength(const Kvq::CStringT& session_id, const Kvq::CStringT& request) override;
  void GetCiphertextRange(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                          uint64_t offset, uint64_t length) override;
  bool CloseDecryptionSession(const Kvq::CStringT& session_id) override;

  void OnReadPlaintext(
      const std::string& session_id, const std::string& request,
      const orvane::ErrorOrResult<orvane::voicemail::ReadPlaintextResult>& result) override;
  void ReadCiphertext(const std::string& session_id, const std::string& call_id, uint64_t offset,
                      uint64_t length) override;
  void CancelReadCiphertext(const std::string& session_id, const std::string& call_id) override;
  void OnGetPlaintextLength(const std::string& session_id, const std::string& request,
                            const orvane::ErrorOrResult<uint64_t>& result) override;
  void OnGetCiphertextRange(
      const std::string& session_id, const std::string& request,
      const orvane::ErrorOrResult<orvane::voicemail::GetCiphertextRangeResult>& result) override;

 protected:
  using SessionSink = IWxHvVoicemailDecryptionSessionSink;

  // May be null.
  virtual std::shared_ptr<orvane::voicemail::IVoicemailDecryptionSession> sessions() const = 0;
  virtual void forEachSessionSink(const std::function<void(SessionSink&)>& visit) const = 0;
};

}  // namespace WxJqHvCryptoNS
