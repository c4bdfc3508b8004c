// The two functions of orvane/meeting_crypto.h for packets that pass the conference manager.
//
// They are handed a key with no meeting to tell when it ends, nor whether it is a pairwise key that
// no meeting crypto holds, so they keep no session key: one that a meeting's crypto keeps is used,
// and any other is derived for the packet.

#include <exception>
#include <utility>

#include "crypto/packet.h"
#include "meeting/media/session_keys.h"
#include "orvane/meeting_crypto.h"

namespace orvane::aesgcm {
namespace {

namespace packets = wexabox::encryption::symmetric::aesgcm;

// `transform` writes into a buffer of the size that `estimate` gives, and says how much it used.
// `out` is touched only at the end, so it may be the input.
template <typename Estimate, typename Transform>
bool Produce(std::string& out, Estimate estimate, Transform transform) {
  try {
    std::string buffer(estimate(), '\0');
    buffer.resize(
        transform(MutableByteView(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size())));
    out = std::move(buffer);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool EncryptForConfMgrE2EE(std::string& out, const std::string& key, const std::string& plaintext,
                           const std::string& sender_muid, const std::string& meeting_id,
                           const std::string& meeting_uuid, uint32_t derivation_tag) {
  return Produce(
      out, [&] { return packets::ciphertext_size_estimate_e2ee_confmgr(plaintext.size()); },
      [&](MutableByteView room) {
        const auto session_key = CachedDeriveEncryptionKey::Get()->Peek(
            key, meeting_id, meeting_uuid, sender_muid, derivation_tag);
        return packets::encrypt_and_package_e2ee_confmgr(room, plaintext, session_key.key);
      });
}

bool DecryptForConfMgrE2EE(std::string& out, const std::string& key, const std::string& ciphertext,
                           const std::string& sender_muid, const std::string& meeting_id,
                           const std::string& meeting_uuid, uint32_t derivation_tag) {
  return Produce(
      out, [&] { return packets::plaintext_size_estimate_confmgr(ciphertext); },
      [&](MutableByteView room) {
        const auto session_key = CachedDeriveEncryptionKey::Get()->Peek(
            key, meeting_id, meeting_uuid, sender_muid, derivation_tag);
        return packets::decrypt_package_confmgr(room, ciphertext, session_key.key);
      });
}

}  // namespace orvane::aesgcm
