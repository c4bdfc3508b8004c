/*
 * Answers phone requests from a table of published recordings, but only when pumped. Each request
 * queues a closure that does the lookup and tells the sinks, so a recording published after the
 * request and before its answer still counts. Downloads can be diverted to a second queue, whose
 * entries move to the first on release.
 */
#include "testing/module/phone_system.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

#include "core/hex.h"

namespace orvane::test {

using namespace TVX_webservice;

PhoneSystem::Recording& PhoneSystem::Publish(const std::string& url, const std::string& bytes) {
  std::array<uint8_t, 16> md5{};
  EVP_Digest(bytes.data(), bytes.size(), md5.data(), nullptr, EVP_md5(), nullptr);
  return recordings_[url] = {bytes, hexEncode(md5)};
}

void PhoneSystem::Pump() {
  if (answers_.empty()) return;
  // Taken off the queue before it runs, so an answer may itself make requests or pump.
  const auto answer = std::move(answers_.front());
  answers_.pop_front();
  answer();
}

void PhoneSystem::ReleaseDownloads() {
  hold_downloads_ = false;
  // Held answers join behind those already due, in their original order.
  std::ranges::move(held_, std::back_inserter(answers_));
  held_.clear();
}

void PhoneSystem::ReleaseOldestDownload() {
  if (held_.empty()) return;
  answers_.push_back(std::move(held_.front()));
  held_.pop_front();
}

int32_t PhoneSystem::SendRequest(const std::shared_ptr<PBXQueryMd5OfAudioFileRequest>& request) {
  if (request->url.empty()) return kNotFound;
  request->id = newRequestId();
  // The captured pointer keeps the request alive until it is answered.
  answers_.push_back([this, request] {
    if (const auto found = recordings_.find(request->url.bytes()); found != recordings_.end()) {
      request->md5 = found->second.md5;
    } else {
      request->result_code = kNotFound;
    }
    request->OnDone();
  });
  return kPending;
}

bool PhoneSystem::DownloadFileByUrl(const PBXDownloadRecord& record, Kvq::CStringT* request_id) {
  *request_id = newRequestId();
  (hold_downloads_ ? held_ : answers_).push_back([this, record, id = *request_id] {
    // With no sink left, the download is dropped and no file is written.
    if (sinks_.empty()) return;
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // sink hears of it. An unpublished URL makes at throw.
    std::ofstream(record.target_path.bytes(), std::ios::binary)
        << recordings_.at(record.url.bytes()).bytes;
    for (auto* sink : sinks_) sink->OnRequestDoneForDownloadFileByUrl(id, record.target_path, 0);
  });
  return true;
}

bool PhoneSystem::FetchForPlayback(const PBXPlaybackRecord& record, Kvq::CStringT* request_id) {
  *request_id = newRequestId();
  answers_.push_back([this, url = record.url.bytes(), id = *request_id] {
    const int32_t code = recordings_.contains(url) ? 0 : kNotFound;
    for (auto* sink : sinks_) sink->OnRequestDoneForPlayback(id, "stream of " + url, code);
  });
  return true;
}

}  // namespace orvane::test
