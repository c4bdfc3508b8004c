/*
 * Builds encrypted recordings as the sending side would. A fresh key encrypts the audio, and a
 * manifest encrypted for the recipients carries that key with the size of the ciphertext. A
 * recipient given as a user is first turned into an Entity from the latest keys on the user's
 * chain.
 */
#include "testing/voicemail/recording.h"

#include <optional>
#include <utility>

#include "crypto/chunk_stream.h"
#include "sigchain/user_state.h"
#include "user/key_types.h"
#include "voicemail/manifest.h"

namespace orvane::test {

std::string Audio(size_t size) {
  std::string audio(size, '\0');
  // The pattern repeats every 251 bytes but gains one for each 65521 bytes passed: byte 251 is 0
  // again, while byte 65521 is 10 + 1 = 11.
  for (size_t i = 0; i < size; ++i) audio[i] = static_cast<char>(i % 251 + i / 65521);
  return audio;
}

voicemail::Entity VoicemailRecipient(const KeyServer& server, const UserID& uid) {
  constexpr auto kSlot = SigchainAppKeyIndex::VOICEMAIL;
  const user_sigchain::State chain = server.ChainState(uid);
  const PUKPublicHalf keys = chain.GetLatestPUKPublicHalf().value();
  const voicemail::KeyType type = VoicemailKeyTypeOf(keys);
  std::optional<voicemail::VoicemailKyber768PublicKey> pq_key;
  // Stays empty for keys without a post-quantum part, which leaves the recipient with the X25519
  // key alone.
  if (keys.IsPQ()) pq_key.emplace(keys.PQApplicationEncryptionKey(kSlot), keys.Generation(), type);
  return {{voicemail::EntityType::E2E_USER, uid.str(), chain.GetCloudID()},
          voicemail::X25519PublicKey(keys.ApplicationEncryptionKey(kSlot), keys.Generation(), type),
          pq_key};
}

Recording RecordFor(const std::vector<voicemail::Entity>& recipients, std::string audio) {
  const chunk_aes::Key key = chunk_aes::generate_key();
  Recording recording{.ciphertext = chunk_aes::encrypt(key, audio)};
  // Moved only now, because encrypt above still had to read it.
  recording.audio = std::move(audio);
  recording.entry = {ToBytes(key), recording.ciphertext.size()};
  recording.manifest = voicemail::encrypt_manifest(recipients, {recording.entry});
  return recording;
}

Recording RecordFor(const KeyServer& server, const UserID& uid, std::string audio) {
  return RecordFor({VoicemailRecipient(server, uid)}, std::move(audio));
}

}  // namespace orvane::test
