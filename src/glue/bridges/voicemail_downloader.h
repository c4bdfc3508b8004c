#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "glue/bridges/download_files.h"
#include "glue/bridges/escrow_link.h"

namespace WxJqHvCryptoNS {

// Turns discovered voicemails into decrypted files. For each it asks the phone system for the
// checksum, then for the recording; compares the two; opens a decryption session; and serves the
// session from the one file into the other.
//
// Tasks begin, advance and end on the main thread only. The file runner does the reading and
// writing, and a session's thread does nothing but hand its callbacks on. So a session is never
// closed from its own thread, and closing never waits for a thread that waits for us.
class VoicemailDownloader {
 public:
  using OpenResult =
      orvane::ErrorOrResult<std::vector<orvane::voicemail::OpenDecryptionSessionResponse>>;

  // The phone system answers `proxy`, which has to pass the answers on to OnDownloaded.
  VoicemailDownloader(EscrowLink& link, TVX_webservice::PBXWebServiceResponseSink& proxy)
      : link_(link), proxy_(proxy) {}

  // At most this many downloads run at once; the voicemails after them wait, and start as earlier
  // downloads end. At most kMaxWaiting wait: the host hears of the rest of a discovery as one
  // download that did not start, under the discovery's request id.
  static constexpr size_t kMaxRunning = 200;
  static constexpr size_t kMaxWaiting = 2000;

  // On the main thread.
  void Start(const std::string& request, const std::vector<WxHvEscrowVoicemail>& voicemails);
  void OnDownloaded(const Kvq::CStringT& host_request_id, const Kvq::CStringT& path,
                    int32_t result_code);
  void Remove(const Kvq::CStringT& download_id);
  void Clear();
  // Clears, and ends the file runner for good.
  void Shutdown();

  // The library's callbacks. Each returns false if its id belongs to no download. The first is for
  // the main thread, the others for any.
  bool OnSessionOpened(const std::string& request, const OpenResult& result);
  bool OnGetPlaintextLength(const std::string& session_id,
                            const orvane::ErrorOrResult<uint64_t>& result);
  bool ReadCiphertext(const std::string& session_id, const std::string& call_id, uint64_t offset,
                      uint64_t length);
  bool OnReadPlaintext(const std::string& session_id,
                       const orvane::ErrorOrResult<orvane::voicemail::ReadPlaintextResult>& result);

 private:
  class MyPBXQueryMd5OfAudioFileRequest;

  struct WxHvEscrowDownloadTask {
    const Kvq::CStringT download_id;
    const std::string session_id;
    const Kvq::CStringT target_path;
    const std::string stem;  // Of the target path.
    const WxHvEscrowVoicemail voicemail;

    // For the main thread.
    Kvq::CStringT host_request_id;  // Of the checksum request, then of the download.
    Kvq::CStringT expected_md5;
    bool session_answered = false;  // The library has the session until it is closed.

    // Set once, before any other thread learns of the task.
    std::unique_ptr<DownloadFiles> files;
  };
  using Task = WxHvEscrowDownloadTask;
  using TaskPtr = std::shared_ptr<Task>;

  // A voicemail whose download has yet to start. Its path is taken at discovery, so that a later
  // voicemail of the same name cannot have it, nor it the file of one that has finished meanwhile.
  struct Waiting {
    std::string request;  // Of its discovery.
    std::string stem;
    std::string path;
    WxHvEscrowVoicemail voicemail;
  };

  void report(const Kvq::CStringT& id, bool started) const;
  size_t running() const;
  // False if the phone system refused the request.
  bool startOne(TVX_webservice::IPBXWebService& pbx, const Waiting& next);
  // As many waiting voicemails as there is room for.
  void startWaiting();
  // Removes the task, without starting another.
  void drop(const Kvq::CStringT& download_id);

  // Takes a path that no running or waiting download has: the stem itself, or with "_1", "_2"...
  // The list is outside data, so the cost stays that of a lookup or two.
  std::string takePath(const std::string& stem);
  // After a task of `stem` has left the list or failed to join it, or a waiting one was dropped.
  void forgetLocked(const std::string& stem, const std::string& path);
  void dropWaiting(const std::function<bool(const Waiting&)>& should_drop);
  bool requestMd5(TVX_webservice::IPBXWebService& pbx, const TaskPtr& task);
  void OnPBXQueryMd5OfAudioFileDone(const TVX_webservice::PBXQueryMd5OfAudioFileRequest& request);
  void openSession(Task& task, const Kvq::CStringT& md5);
  void store(const TaskPtr& task, const orvane::voicemail::ReadPlaintextResult& piece);

  // Removes the task, starts what waits, and tells the sinks.
  void end(const Task& task, const WxHvTextResult& result);
  void release(Task& task);

  // Runs `step` on the main thread, unless the task has ended by then.
  void continueOnMain(const TaskPtr& task, std::function<void(Task&)> step);
  void endOnMain(const TaskPtr& task, WxHvTextResult result);

  template <typename Key>
  TaskPtr find(Key Task::*member, const std::remove_const_t<Key>& value) const;

  EscrowLink& link_;
  TVX_webservice::PBXWebServiceResponseSink& proxy_;

  mutable std::mutex mutex_;  // Guards the list, and is held for nothing else.
  std::vector<TaskPtr> tasks_;

  // The target paths of the tasks in the list and of the waiting voicemails, and for each stem
  // among the tasks the number that its next download tries first. Under the mutex.
  std::set<std::string> paths_;
  std::map<std::string, int> next_number_;

  // Download id to session id, until the library answers. It outlives a task that is removed in
  // the meantime, whose session can be closed only then. For the main thread.
  std::map<std::string, std::string> opening_;

  // Oldest first. For the main thread.
  std::deque<Waiting> waiting_;
  // How often Clear has run. For the main thread.
  uint64_t clears_ = 0;

  WxHvThreadFunctionRunner file_runner_{orvane::ml_fiber_create(orvane::ML_LOOP_FIBER)};
};

}  // namespace WxJqHvCryptoNS
