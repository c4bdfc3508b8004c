#include "glue/bridges/voicemail_player.h"

#include <algorithm>

#include "glue/conversions.h"

namespace WxJqHvCryptoNS {

void VoicemailPlayer::Add(const std::vector<WxHvEscrowVoicemail>& voicemails) {
  const std::lock_guard lock(mutex_);
  for (const auto& voicemail : voicemails) tasks_.push_back({.voicemail = voicemail});
}

bool VoicemailPlayer::Start(const Kvq::CStringT& request, const Kvq::CStringT& voicemail_id) {
  std::unique_lock lock(mutex_);
  const auto found =
      std::ranges::find(tasks_, voicemail_id, [](const auto& task) { return task.voicemail.id; });
  if (found == tasks_.end()) return false;
  const auto index = static_cast<size_t>(found - tasks_.begin());
  const TVX_webservice::PBXPlaybackRecord record{.url = found->voicemail.play_uri};
  lock.unlock();

  auto* pbx = link_.provider.GetPBXWebService();
  if (pbx == nullptr) return false;
  pbx->RegisterSink(&proxy_);
  Kvq::CStringT host_request_id;
  if (!pbx->FetchForPlayback(record, &host_request_id)) return false;

  lock.lock();
  tasks_[index].host_request_id = host_request_id;
  tasks_[index].play_request_id = request;
  return true;
}

void VoicemailPlayer::OnFetched(const Kvq::CStringT& host_request_id, const Kvq::CStringT& text,
                                int32_t result_code) {
  std::unique_lock lock(mutex_);
  const auto found =
      std::ranges::find(tasks_, host_request_id, &WxHvEscrowPlayTask::host_request_id);
  if (found == tasks_.end()) return;
  const Kvq::CStringT request = found->play_request_id;
  lock.unlock();

  link_.Tell(&EscrowLink::Sink::OnVoicemailPlaybackReady, request,
             result_code == 0 ? WxHvTextResult{HostSuccess(), text}
                              : WxHvTextResult{HostFailure(kHostRequestFailed)});
}

}  // namespace WxJqHvCryptoNS
