#include "glue/bridges/voicemail_downloader.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "core/str_cat.h"
#include "glue/conversions.h"
#include "glue/host_platform.h"

namespace WxJqHvCryptoNS {

using namespace orvane;
using TVX_webservice::IPBXWebService;
using TVX_webservice::PBXQueryMd5OfAudioFileRequest;

namespace {

using Sink = EscrowLink::Sink;

WxHvTextResult Failure() { return {HostFailure(kHostUnknownError)}; }

// The library's error, if there is one.
template <typename T>
WxHvTextResult Failure(const ErrorOrResult<T>& result) {
  return result.IsError() ? WxHvTextResult{{.error = HostErrorOf(result)}} : Failure();
}

std::string DownloadFolder() {
  std::string folder = FromHostString(Kvq::GetSpecialDirectory(Kvq::SpecialDirectory::kDownloads));
  if (!folder.empty() && !folder.ends_with('/') && !folder.ends_with('\\')) folder += '/';
  return folder;
}

// The user id comes from outside and goes into a path that is written, renamed and deleted.
bool StaysInFolder(const std::string& name) {
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

// "2024-03-05T070809", in UTC.
std::string FormatForFileName(Kvq::Time time) {
  const std::time_t seconds =
      std::chrono::floor<std::chrono::seconds>(std::chrono::milliseconds(time.milliseconds()))
          .count();
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  return {text, std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%S", &fields)};
}

bool HasContent(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size > 0;
}

}  // namespace

// The host may finish it on any thread, and after the downloader has gone: by then the runner has
// stopped, and drops the answer.
class VoicemailDownloader::MyPBXQueryMd5OfAudioFileRequest final
    : public PBXQueryMd5OfAudioFileRequest,
      public std::enable_shared_from_this<MyPBXQueryMd5OfAudioFileRequest> {
 public:
  explicit MyPBXQueryMd5OfAudioFileRequest(VoicemailDownloader& downloader)
      : downloader_(downloader),
        runner_(downloader.link_.main_runner),
        bridge_(downloader.link_.owner) {}

  void OnDone() override {
    runner_->PostFunction([self = shared_from_this()] {
      if (const auto kept = self->bridge_.lock())
        self->downloader_.OnPBXQueryMd5OfAudioFileDone(*self);
    });
  }

 private:
  VoicemailDownloader& downloader_;
  const std::shared_ptr<WxHvThreadFunctionRunner> runner_;
  const std::weak_ptr<const void> bridge_;
};

template <typename Key>
VoicemailDownloader::TaskPtr VoicemailDownloader::find(
    Key Task::*member, const std::remove_const_t<Key>& value) const {
  const std::lock_guard lock(mutex_);
  const auto found =
      std::ranges::find_if(tasks_, [&](const TaskPtr& task) { return (*task).*member == value; });
  return found == tasks_.end() ? nullptr : *found;
}

void VoicemailDownloader::report(const Kvq::CStringT& id, bool started) const {
  link_.Tell(&Sink::OnVoicemailDownloadStarted, id,
             WxHvStatusResult{started ? HostSuccess() : HostFailure(kHostRequestFailed)});
}

void VoicemailDownloader::Start(const std::string& request,
                                const std::vector<WxHvEscrowVoicemail>& voicemails) {
  // A sink may shut the bridge down or end the module in any report.
  const auto kept = link_.owner.lock();
  IPBXWebService* pbx = link_.provider.GetPBXWebService();
  if (pbx == nullptr) return report(request, false);
  pbx->RegisterSink(&proxy_);
  // Those that wait go first. Room for them may have come while the host had no phone system.
  startWaiting();

  const std::string folder = DownloadFolder();
  // A sink that clears the downloads in a report wants none of the rest of this discovery either.
  const uint64_t clears = clears_;
  int undated = 0;
  for (const WxHvEscrowVoicemail& voicemail : voicemails) {
    if (!link_.service() || clears_ != clears) return;
    const std::string& user = voicemail.partner_user_id.bytes();
    if (!StaysInFolder(user)) {
      report(Kvq::NewGuid(), false);
      continue;
    }
    const std::string name = voicemail.create_time == Kvq::Time()
                                 ? std::to_string(undated++)
                                 : FormatForFileName(voicemail.create_time);
    const bool now = waiting_.empty() && running() < kMaxRunning;
    if (!now && waiting_.size() >= kMaxWaiting) return report(request, false);
    std::string stem = StrCat(folder, user, "_", name);
    std::string path = takePath(stem);
    Waiting next{.request = request,
                 .stem = std::move(stem),
                 .path = std::move(path),
                 .voicemail = voicemail};
    if (!now) {
      waiting_.push_back(std::move(next));
    } else if (!startOne(*pbx, next)) {
      return;
    }
  }
}

size_t VoicemailDownloader::running() const {
  const std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool VoicemailDownloader::startOne(IPBXWebService& pbx, const Waiting& next) {
  const Kvq::CStringT download_id = Kvq::NewGuid();
  const bool started =
      requestMd5(pbx, std::make_shared<Task>(Task{.download_id = download_id,
                                                  .session_id = Kvq::NewGuid().bytes(),
                                                  .target_path = next.path,
                                                  .stem = next.stem,
                                                  .voicemail = next.voicemail}));
  if (!started) {
    const std::lock_guard lock(mutex_);
    forgetLocked(next.stem, next.path);
  }
  report(download_id, started);
  return started;
}

void VoicemailDownloader::startWaiting() {
  const auto kept = link_.owner.lock();
  IPBXWebService* pbx = link_.provider.GetPBXWebService();
  while (kept && pbx != nullptr && link_.service() && !waiting_.empty() &&
         running() < kMaxRunning) {
    const Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    // A phone system that refuses a request refuses the rest of its discovery too.
    if (!startOne(*pbx, next)) {
      dropWaiting([&](const Waiting& other) { return other.request == next.request; });
    }
  }
}

void VoicemailDownloader::dropWaiting(const std::function<bool(const Waiting&)>& should_drop) {
  const std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Waiting& waiting) {
    if (!should_drop(waiting)) return false;
    forgetLocked(waiting.stem, waiting.path);
    return true;
  });
}

// Two voicemails of one user and one second must not share their files. Numbers go up while a stem
// has running downloads, so each try but a rare clash with another name that is held succeeds.
std::string VoicemailDownloader::takePath(const std::string& stem) {
  const std::lock_guard lock(mutex_);
  int& number = next_number_[stem];
  std::string path;
  do {
    path = number == 0 ? StrCat(stem, DownloadFiles::kEncryptedSuffix)
                       : StrCat(stem, "_", number, DownloadFiles::kEncryptedSuffix);
    ++number;
  } while (!paths_.insert(path).second);
  return path;
}

bool VoicemailDownloader::requestMd5(IPBXWebService& pbx, const TaskPtr& task) {
  const auto request = std::make_shared<MyPBXQueryMd5OfAudioFileRequest>(*this);
  request->file_id = task->voicemail.attachment_id;
  request->local_path = task->target_path;
  request->url = task->voicemail.uri;
  const int32_t status = pbx.SendRequest(request);
  if (status != IPBXWebService::kSent && status != IPBXWebService::kPending) return false;

  task->host_request_id = request->id;
  const std::lock_guard lock(mutex_);
  tasks_.push_back(task);
  return true;
}

void VoicemailDownloader::forgetLocked(const std::string& stem, const std::string& path) {
  paths_.erase(path);
  const auto same_stem = [&](const TaskPtr& other) { return other->stem == stem; };
  if (std::ranges::none_of(tasks_, same_stem)) next_number_.erase(stem);
}

void VoicemailDownloader::OnPBXQueryMd5OfAudioFileDone(
    const PBXQueryMd5OfAudioFileRequest& request) {
  const TaskPtr task = find(&Task::host_request_id, request.id);
  if (!task) return;

  IPBXWebService* pbx = link_.provider.GetPBXWebService();
  Kvq::CStringT host_request_id;
  if (request.result_code != 0 || request.md5.empty() || pbx == nullptr ||
      !pbx->DownloadFileByUrl({.url = request.url, .target_path = request.local_path},
                              &host_request_id)) {
    return end(*task, Failure());
  }
  task->host_request_id = host_request_id;
  task->expected_md5 = FromHostString(request.md5);
}

void VoicemailDownloader::OnDownloaded(const Kvq::CStringT& host_request_id,
                                       const Kvq::CStringT& path, int32_t result_code) {
  const TaskPtr task = find(&Task::host_request_id, host_request_id);
  if (!task || task->files) return;
  if (result_code != 0 || !HasContent(FromHostString(path))) return end(*task, Failure());

  task->files = std::make_unique<DownloadFiles>(FromHostString(path));
  file_runner_.PostFunction([this, task] {
    const Kvq::CStringT md5 = Drovik::CalculateMd5(task->files->encrypted_path());
    continueOnMain(task, [this, md5](Task& checked) { openSession(checked, md5); });
  });
}

void VoicemailDownloader::openSession(Task& task, const Kvq::CStringT& md5) {
  const auto& manifest = task.voicemail.encrypt_meta_info;
  if (md5.empty() || md5 != task.expected_md5 || !manifest) return end(task, Failure());

  if (const auto service = link_.service()) {
    opening_.emplace(task.download_id.bytes(), task.session_id);
    service->OpenVoicemailDecryptionSessionBatch(
        task.download_id.bytes(), UserID(task.voicemail.partner_user_id.bytes()),
        {{.session_id = task.session_id, .manifest = manifest->bytes()}});
  }
}

bool VoicemailDownloader::OnSessionOpened(const std::string& request, const OpenResult& result) {
  const auto opened = opening_.extract(request);
  if (opened.empty()) return false;

  const auto service = link_.service();
  const TaskPtr task = find(&Task::download_id, request);
  if (!task) {
    if (service) service->CloseDecryptionSession(opened.mapped());
    return true;
  }

  task->session_answered = true;
  const auto is_ours = [&](const auto& responses) {
    return responses.size() == 1 && responses[0].session_id == task->session_id &&
           !responses[0].result.IsError();
  };
  if (service && !result.IsError() && is_ours(result.GetResult()) && task->files->Open()) {
    service->GetPlaintextLength(task->session_id, request);
  } else {
    end(*task, Failure(result));
  }
  return true;
}

bool VoicemailDownloader::OnGetPlaintextLength(const std::string& session_id,
                                               const ErrorOrResult<uint64_t>& result) {
  const TaskPtr task = find(&Task::session_id, session_id);
  if (!task) return false;

  continueOnMain(task, [this, result](Task& measured) {
    const auto service = link_.service();
    if (!service || result.IsError() || result.GetResult() == 0)
      return end(measured, Failure(result));
    service->ReadPlaintext(measured.session_id, measured.download_id.bytes(), 0,
                           result.GetResult());
  });
  return true;
}

bool VoicemailDownloader::ReadCiphertext(const std::string& session_id, const std::string& call_id,
                                         uint64_t offset, uint64_t length) {
  const TaskPtr task = find(&Task::session_id, session_id);
  if (!task) return false;

  file_runner_.PostFunction([this, task, call_id, offset, length] {
    std::string ciphertext(length, '\0');
    const bool complete = task->files->ReadCiphertext(offset, ciphertext);
    if (const auto service = link_.service()) {
      service->OnReadCiphertext(task->session_id, call_id, complete, ciphertext);
    }
  });
  return true;
}

bool VoicemailDownloader::OnReadPlaintext(
    const std::string& session_id, const ErrorOrResult<voicemail::ReadPlaintextResult>& result) {
  const TaskPtr task = find(&Task::session_id, session_id);
  if (!task) return false;

  // Errors take the same road as pieces, so that the first failure is the one that is reported.
  file_runner_.PostFunction([this, task, result] {
    if (result.IsError()) return endOnMain(task, Failure(result));
    store(task, result.GetResult());
  });
  return true;
}

void VoicemailDownloader::store(const TaskPtr& task, const voicemail::ReadPlaintextResult& piece) {
  DownloadFiles& files = *task->files;
  if (!files.WritePlaintext(piece.offset, piece.plaintext) || (piece.is_last && !files.Finish())) {
    endOnMain(task, Failure());
  } else if (piece.is_last) {
    endOnMain(task, {HostSuccess(), files.Folder()});
  }
}

void VoicemailDownloader::continueOnMain(const TaskPtr& task, std::function<void(Task&)> step) {
  link_.PostToMain([this, task, step = std::move(step)] {
    if (find(&Task::download_id, task->download_id)) step(*task);
  });
}

void VoicemailDownloader::endOnMain(const TaskPtr& task, WxHvTextResult result) {
  continueOnMain(task, [this, result = std::move(result)](Task& ended) { end(ended, result); });
}

// The next download starts before the sinks hear of this one. Closing the session and starting the
// next one reach sinks too, and any of them may end the module: the bridge is held throughout.
void VoicemailDownloader::end(const Task& task, const WxHvTextResult& result) {
  const auto kept = link_.owner.lock();
  const Kvq::CStringT download_id = task.download_id;
  drop(download_id);
  startWaiting();
  link_.Tell(&Sink::OnVoicemailDownloadFinished, download_id, result);
}

void VoicemailDownloader::Remove(const Kvq::CStringT& download_id) {
  drop(download_id);
  startWaiting();
}

void VoicemailDownloader::drop(const Kvq::CStringT& download_id) {
  const TaskPtr task = find(&Task::download_id, download_id);
  if (!task) return;
  {
    const std::lock_guard lock(mutex_);
    std::erase(tasks_, task);
    forgetLocked(task->stem, task->target_path.bytes());
  }
  release(*task);
}

void VoicemailDownloader::Clear() {
  ++clears_;
  waiting_.clear();
  std::unique_lock lock(mutex_);
  const std::vector<TaskPtr> tasks = std::exchange(tasks_, {});
  paths_.clear();
  next_number_.clear();
  lock.unlock();
  for (const TaskPtr& task : tasks) release(*task);
}

void VoicemailDownloader::Shutdown() {
  Clear();
  file_runner_.Stop();
}

void VoicemailDownloader::release(Task& task) {
  auto* web_service = link_.provider.GetWebService();
  if (web_service != nullptr && !task.host_request_id.empty()) {
    web_service->CancelRequest(task.host_request_id);
  }
  const auto service = link_.service();
  if (service && task.session_answered) service->CloseDecryptionSession(task.session_id);
  if (task.files) task.files->Discard();
}

}  // namespace WxJqHvCryptoNS
