// The answer to a voicemail discovery, in the phone system's format.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvane/module/escrow.h"

namespace WxJqHvCryptoNS {

struct VoicemailList {
  std::string type;  // What to do with them.
  std::vector<WxHvEscrowVoicemail> voicemails;
};

// Nothing unless `text`, up to its first NUL, is the Base64 of a PBXEscrowEncryptedEx.
std::optional<VoicemailList> ParseVoicemailList(const std::string& text);

}  // namespace WxJqHvCryptoNS
