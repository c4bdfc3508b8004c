#pragma once

#include <cstdint>
#include <string>

#include "keys/device_key.h"
#include "orvane/ids.h"

namespace orvane {

// A backup key: a short text that the user writes down, and the device key that it stands for.
// The same text gives unrelated keys for another user or cloud.
//
// Each function that derives a key runs argon2id over 64 MiB: call it on a worker thread. A text
// that cannot be read is refused with a ClientException of code 20002.
struct BackupKeyData {
  static BackupKeyData KeyGen(const UserID& uid, uint32_t cloud_id, bool pq);
  // Tolerates case, spacing, look-alike letters and one wrong digit.
  static BackupKeyData Parse(const std::string& text, const UserID& uid, uint32_t cloud_id,
                             bool pq);
  // Only the public signing key, by which a chain knows the backup key's device.
  static wexabox::signing::PublicKey ParseSigningKID(const std::string& text, const UserID& uid,
                                                     uint32_t cloud_id);

  // The steps of the above: from text to corrected digit values, and from those to keys.
  static SecretBytes parse(const std::string& text);
  static SecretKeySeedBase derive_seed(ByteView values, const UserID& uid, uint32_t cloud_id);
  static BackupKeyData derive(ByteView values, const UserID& uid, uint32_t cloud_id, bool pq);

  // Secret. The canonical form: "U" and 31 upper-case digits, in groups of four.
  std::string key_text;
  DeviceKey device_key;
  // The first group of the text, under which the key is listed among the user's devices.
  std::string device_name;
};

}  // namespace orvane
