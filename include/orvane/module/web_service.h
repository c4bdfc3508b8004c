// The host's network, phone system, account and settings, as far as the module uses them. The host
// implements everything here but the sinks and the request. It may call those on any thread, but
// not once their unregistration has returned.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvane/module/kvq.h"
#include "orvane/module/records.h"

namespace TVX_webservice {

class ITVXWebServiceSink {
 public:
  virtual ~ITVXWebServiceSink() = default;

  // Give every answer to every sink, and to IWxHvService: each ignores those it did not ask for.
  virtual void OnWebServiceResponse(const std::string& response) = 0;
};

// A result code of 0 means success.
class PBXWebServiceResponseSink {
 public:
  virtual ~PBXWebServiceResponseSink() = default;

  virtual void OnRequestDoneForDownloadFileByUrl(const Kvq::CStringT& request_id,
                                                 const Kvq::CStringT& file_path,
                                                 int32_t result_code) = 0;
  virtual void OnRequestDoneForPlayback(const Kvq::CStringT& request_id, const Kvq::CStringT& text,
                                        int32_t result_code) = 0;
};

// Asks for the checksum of a recording.
class PBXQueryMd5OfAudioFileRequest {
 public:
  virtual ~PBXQueryMd5OfAudioFileRequest() = default;

  // The host calls it once, when it has filled in the answer.
  virtual void OnDone() = 0;

  Kvq::CStringT file_id;
  Kvq::CStringT local_path;
  Kvq::CStringT url;
  // Passed through to the phone system, which defines them.
  int32_t option = 0;
  std::array<bool, 2> flags = {false, true};

  Kvq::CStringT id;  // Set by the host inside SendRequest.

  int32_t result_code = 0;
  Kvq::CStringT md5;  // In lower-case hex.
};

struct PBXDownloadRecord {
  Kvq::CStringT url;
  Kvq::CStringT target_path;
  // Passed through to the phone system, which defines them.
  int64_t wide_option = 0;
  std::array<int32_t, 4> options = {1, 1, 0, 1};
  std::array<bool, 2> flags = {true, false};
};

struct PBXPlaybackRecord {
  Kvq::CStringT url;
  bool flag = true;  // Passed through to the phone system, which defines it.
};

// Called on the main thread.
class IPBXWebService {
 public:
  static constexpr int32_t kSent = 0;
  static constexpr int32_t kPending = 11;

  virtual ~IPBXWebService() = default;

  // Registering a sink twice, or unregistering an unknown one, changes nothing.
  virtual void RegisterSink(PBXWebServiceResponseSink* sink) = 0;
  virtual void UnregisterSink(PBXWebServiceResponseSink* sink) = 0;

  // Any status but the two above is a refusal.
  virtual int32_t SendRequest(const std::shared_ptr<PBXQueryMd5OfAudioFileRequest>& request) = 0;

  // Both return false for a refusal, and otherwise answer the sinks under `request_id`.
  virtual bool DownloadFileByUrl(const PBXDownloadRecord& record, Kvq::CStringT* request_id) = 0;
  virtual bool FetchForPlayback(const PBXPlaybackRecord& record, Kvq::CStringT* request_id) = 0;
};

class ITVXWebService {
 public:
  virtual ~ITVXWebService() = default;

  // As orvane::IWebService::WebServiceRequest.
  virtual void Send(const std::string& request) = 0;

  virtual void RegisterSink(ITVXWebServiceSink* sink) = 0;
  virtual void UnregisterSink(ITVXWebServiceSink* sink) = 0;

  // May be null.
  virtual IPBXWebService* GetPBXWebService() = 0;

  // Cancels a request of the phone system. It may have ended already.
  virtual void CancelRequest(const Kvq::CStringT& request_id) = 0;
};

class IWebServiceProvider {
 public:
  virtual ~IWebServiceProvider() = default;

  // May be null. Called on any thread; the other operations on the main thread.
  virtual ITVXWebService* GetWebService() = 0;

  virtual WxJqHvCryptoNS::WxHvEscrowUserInfo GetCurrentUser() = 0;

  // Nothing when there is no account.
  virtual std::optional<Kvq::CStringT> GetAccountEmail() = 0;

  // The integer value of an entry of the host's settings, if it has one.
  virtual std::optional<int64_t> GetSetting(int32_t group, int32_t entry) = 0;
};

}  // namespace TVX_webservice
