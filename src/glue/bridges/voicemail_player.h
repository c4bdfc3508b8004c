#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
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

  // A voicemail whose id has a play task already is left out: playback always takes the first.
  void Add(const std::vector<WxHvEscrowVoicemail>& voicemails);
  // The play tasks held.
  size_t size() const;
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

  // A host may discover the same voicemails again and again for as long as it runs, so each id
  // has one task, found by a lookup rather than a scan.
  mutable std::mutex mutex_;
  std::vector<WxHvEscrowPlayTask> tasks_;  // Only grows, so an index stays good.
  std::map<std::string, size_t> by_voicemail_;
  std::map<std::string, size_t> by_host_request_;
};

}  // namespace WxJqHvCryptoNS
