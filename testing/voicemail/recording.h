// The telephone system, which records a caller and encrypts the audio for whoever was called.
//
//   const Recording recording = RecordFor(server, bob, Audio(40'000));

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "keys/voicemail/entity.h"
#include "testing/keyserver/key_server.h"
#include "voicemail/manifest_entry.h"

namespace orvane::test {

struct Recording {
  // What reaches the recipient's application.
  std::string manifest;
  std::string ciphertext;
  // What only the sender knows.
  std::string audio;
  voicemail::ManifestEntry entry;
};

// Bytes in which no two chunks are alike.
std::string Audio(size_t size);

// With the user's latest keys: post-quantum if these are. The user must have a chain.
voicemail::Entity VoicemailRecipient(const KeyServer& server, const UserID& uid);

Recording RecordFor(const std::vector<voicemail::Entity>& recipients, std::string audio);
Recording RecordFor(const KeyServer& server, const UserID& uid, std::string audio);

}  // namespace orvane::test
