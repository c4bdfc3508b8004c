#pragma once

#include <mutex>
#include <vector>

#include "glue/bridges/escrow_link.h"

namespace WxJqHvCryptoNS {

// Remembers discovered voicemails, and has the phone system fetch one when the host wants to play
// it. Thread-safe.
class VoicemailPlayer {
 public:
  // The phone system answers `proxy`, which has to pass the answers on to OnFetched.
  VoicemailPlayer(EscrowLink& link, TVX_webservice::PBXWebServiceResponseSink& proxy)
      : link_(link), proxy_(proxy) {}

  void Add(const std::vector<WxHvEscrowVoicemail>& voicemails);
  bool Start(const Kvq::CStringT& request, const Kvq::CStringT& voicemail_id);
  void OnFetched(const Kvq::CStringT& host_request_id, const Kvq::CStringT& text,
                 int32_t result_code);

 private:
  struct WxHvEscrowPlayTask {
    Kvq::CStringT play_request_id;
    Kvq::CStringT host_request_id;
    WxHvEscrowVoicemail voicemail;
  };

  EscrowLink& link_;
  TVX_webservice::PBXWebServiceResponseSink& proxy_;

  std::mutex mutex_;
  std::vector<WxHvEscrowPlayTask> tasks_;  // Only grows, so an index stays good.
};

}  // namespace WxJqHvCryptoNS
