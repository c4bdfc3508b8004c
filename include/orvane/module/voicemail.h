// The module's voicemail bridge: orvane/voicemail.h in the host's types, which also explains the
// operations.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvane/module/records.h"

// The default bodies use none of their parameters, whose names are documentation.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace WxJqHvCryptoNS {

struct WxHvReadPlaintextResult : WxHvOutcome {
  std::string plaintext;
  uint64_t offset = 0;
  bool is_last = false;
};

struct WxHvPlaintextLengthResult : WxHvOutcome {
  uint64_t length = 0;
};

struct WxHvCiphertextRangeResult : WxHvOutcome {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct WxHvCanDecryptItem {
  int32_t code = 0;  // An orvane::ErrorCode.
  std::string message;
  bool can_decrypt = false;
  std::vector<WxHvDeviceInfo> approver_devices;
};

struct WxHvCanDecryptResponse : WxHvOutcome {
  std::vector<WxHvCanDecryptItem> items;
};

// Implemented by the host. Called on ANY thread, so close a sink's sessions before destroying it.
class IWxHvVoicemailDecryptionSessionSink {
 public:
  virtual ~IWxHvVoicemailDecryptionSessionSink() = default;

  virtual void OnReadPlaintext(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                               const WxHvReadPlaintextResult& result) {}
  virtual void ReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id,
                              uint64_t offset, uint64_t length) {}
  virtual void CancelReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id) {
  }
  virtual void OnGetPlaintextLength(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                                    const WxHvPlaintextLengthResult& result) {}
  virtual void OnGetCiphertextRange(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                                    const WxHvCiphertextRangeResult& result) {}
  // Only from the escrow bridge.
  virtual void OnCloseDecryptionSession(const Kvq::CStringT& session_id,
                                        const Kvq::CStringT& request,
                                        const WxHvStatusResult& result) {}
};

// Implemented by the host. Its own callbacks come on the main thread.
class IWxHvVoicemailCryptoSink : public virtual IWxHvVoicemailDecryptionSessionSink {
 public:
  virtual void OnInitUserPersistentAuthEx(const Kvq::CStringT& user_id,
                                          const Kvq::CStringT& hardware_id,
                                          const Kvq::CStringT& access_token,
                                          const std::string& keyserver_address, bool ok,
                                          const std::string& message) {}
  virtual void OnOpenDecryptionSession(const Kvq::CStringT& session_id, const bool* success) {}
  virtual void OnCanDecrypt(const Kvq::CStringT& request, const WxHvCanDecryptResponse& response) {}
  // The record is left empty.
  virtual void NotifyDeviceApproved(const WxHvDeviceApproved* info) {}
};

// The calls on an open session, of the voicemail bridge and of the escrow bridge.
class IWxHvVoicemailDecryptionSession {
 public:
  virtual ~IWxHvVoicemailDecryptionSession() = default;

  virtual void ReadPlaintext(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                             uint64_t offset, uint64_t length) = 0;
  virtual bool CancelReadPlaintext(const Kvq::CStringT& session_id,
                                   const Kvq::CStringT& request) = 0;
  // From any thread. Only the low byte of `success` counts.
  virtual bool OnReadCiphertext(const Kvq::CStringT& session_id, const Kvq::CStringT& call_id,
                                int32_t success, const std::string& ciphertext) = 0;
  virtual void GetPlaintextLength(const Kvq::CStringT& session_id,
                                  const Kvq::CStringT& request) = 0;
  virtual void GetCiphertextRange(const Kvq::CStringT& session_id, const Kvq::CStringT& request,
                                  uint64_t offset, uint64_t length) = 0;
  virtual bool CloseDecryptionSession(const Kvq::CStringT& session_id) = 0;
};

// Implemented by the module.
class IWxHvVoicemailCrypto : public virtual IWxHvVoicemailDecryptionSession {
 public:
  virtual bool Init() = 0;
  // After the service's sign-in has completed. Calls Init if need be, and returns whether the
  // request was issued.
  virtual bool InitUserPersistentAuth() = 0;
  virtual bool InitUserPersistentAuthComplete() = 0;

  // Sinks are borrowed.
  virtual void AddSink(IWxHvVoicemailCryptoSink* sink) = 0;
  virtual void RemoveSink(IWxHvVoicemailCryptoSink* sink) = 0;

  virtual void OpenDecryptionSession(const Kvq::CStringT& session_id,
                                     const Kvq::CStringT& manifest) = 0;
  virtual void CanDecrypt(const Kvq::CStringT& request, const HostStrings& manifests) = 0;
};

}  // namespace WxJqHvCryptoNS

#pragma GCC diagnostic pop
