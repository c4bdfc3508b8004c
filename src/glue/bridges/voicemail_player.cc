/*
 * Keeps one play task per voicemail id and matches the phone system's answers to the host's
 * requests. Add fills the list, Start looks a voicemail up, asks for its recording and notes the
 * id that the phone system gave the request, and OnFetched turns that id back into the host's own
 * one for the sinks. Both maps hold indexes into the task list, and the mutex is released before
 * calls that leave the class.
 */
#include "glue/bridges/voicemail_player.h"

#include <algorithm>

#include "glue/conversions.h"

namespace WxJqHvCryptoNS {

void VoicemailPlayer::Add(const std::vector<WxHvEscrowVoicemail>& voicemails) {
  const std::lock_guard lock(mutex_);
  for (const auto& voicemail : voicemails) {
    // The index is the size before the push: the first id gets 0, the next new one 1. A known id
    // inserts nothing, so nothing is pushed either.
    if (by_voicemail_.try_emplace(voicemail.id.bytes(), tasks_.size()).second) {
      tasks_.push_back({.voicemail = voicemail});
    }
  }
}

size_t VoicemailPlayer::size() const {
  const std::lock_guard lock(mutex_);
  return tasks_.size();
}

bool VoicemailPlayer::Start(const Kvq::CStringT& request, const Kvq::CStringT& voicemail_id) {
  std::unique_lock lock(mutex_);
  const auto found = by_voicemail_.find(voicemail_id.bytes());
  if (found == by_voicemail_.end()) return false;
  const size_t index = found->second;
  const TVX_webservice::PBXPlaybackRecord record{.url = tasks_[index].voicemail.play_uri};
  lock.unlock();

  auto* pbx = link_.provider.GetPBXWebService();
  if (pbx == nullptr) return false;
  pbx->RegisterSink(&proxy_);
  Kvq::CStringT host_request_id;
  if (!pbx->FetchForPlayback(record, &host_request_id)) return false;

  lock.lock();
  WxHvEscrowPlayTask& task = tasks_[index];
  // Starting a voicemail again replaces its earlier request: with the old id gone, OnFetched
  // ignores a late answer to it.
  by_host_request_.erase(task.host_request_id.bytes());
  task.host_request_id = host_request_id;
  task.play_request_id = request;
  by_host_request_[host_request_id.bytes()] = index;
  return true;
}

void VoicemailPlayer::OnFetched(const Kvq::CStringT& host_request_id, const Kvq::CStringT& text,
                                int32_t result_code) {
  std::unique_lock lock(mutex_);
  const auto found = by_host_request_.find(host_request_id.bytes());
  if (found == by_host_request_.end()) return;
  const Kvq::CStringT request = tasks_[found->second].play_request_id;
  lock.unlock();

  link_.Tell(&EscrowLink::Sink::OnVoicemailPlaybackReady, request,
             result_code == 0 ? WxHvTextResult{HostSuccess(), text}
                              : WxHvTextResult{HostFailure(kHostRequestFailed)});
}

}  // namespace WxJqHvCryptoNS
