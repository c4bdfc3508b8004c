#pragma once

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "orvane/module/web_service.h"

namespace orvane::test {

// The host's phone system: it serves recordings by URL. For the main thread; it answers in Pump.
class PhoneSystem : public TVX_webservice::IPBXWebService {
 public:
  struct Recording {
    std::string bytes;
    std::string md5;
  };

  // Serves `bytes` at `url`, with their true checksum until the caller changes it.
  Recording& Publish(const std::string& url, const std::string& bytes);

  // Gives the oldest answer that is due, if any.
  void Pump();

  // While held, the answers to downloads wait, and are due only after ReleaseDownloads.
  void HoldDownloads() { hold_downloads_ = true; }
  void ReleaseDownloads();
  // Makes the oldest held answer due, and holds the rest.
  void ReleaseOldestDownload();
  size_t held_downloads() const { return held_.size(); }
  bool idle() const { return answers_.empty() && held_.empty(); }

  bool has_sinks() const { return !sinks_.empty(); }

  void RegisterSink(TVX_webservice::PBXWebServiceResponseSink* sink) override {
    sinks_.insert(sink);
  }
  void UnregisterSink(TVX_webservice::PBXWebServiceResponseSink* sink) override {
    sinks_.erase(sink);
  }
  // Refuses an empty URL outright; an unknown one fails in the answer.
  int32_t SendRequest(
      const std::shared_ptr<TVX_webservice::PBXQueryMd5OfAudioFileRequest>& request) override;
  bool DownloadFileByUrl(const TVX_webservice::PBXDownloadRecord& record,
                         Kvq::CStringT* request_id) override;
  bool FetchForPlayback(const TVX_webservice::PBXPlaybackRecord& record,
                        Kvq::CStringT* request_id) override;

 private:
  static constexpr int32_t kNotFound = 404;

  Kvq::CStringT newRequestId() { return "pbx-" + std::to_string(++requests_); }

  std::map<std::string, Recording> recordings_;
  std::set<TVX_webservice::PBXWebServiceResponseSink*> sinks_;
  std::deque<std::function<void()>> answers_;
  bool hold_downloads_ = false;
  std::deque<std::function<void()>> held_;
  int requests_ = 0;
};

}  // namespace orvane::test
