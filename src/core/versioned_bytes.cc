/*
 * Puts a one-byte version in front of a message and, on the way back, checks and removes it.
 */
#include "core/versioned_bytes.h"

#include "core/exceptions.h"

namespace orvane {

Bytes prependLatestVersion(ByteView message) {
  return Concat({ByteView(&kLatestMessageVersion, 1), message});
}

uint8_t getAndStripVersion(Bytes* versioned) {
  // Empty input counts as version 0, which is not 1, so it throws like a wrong version.
  const uint8_t version = versioned->empty() ? 0 : versioned->front();
  if (version != kLatestMessageVersion) throw ProtoMessageVersionException(version);
  versioned->erase(versioned->begin());
  return version;
}

Bytes checkAndStripVersion(ByteView versioned) {
  Bytes message = ToBytes(versioned);
  getAndStripVersion(&message);
  return message;
}

Bytes checkAndStripVersionAllowEmpty(ByteView versioned) {
  return versioned.empty() ? Bytes() : checkAndStripVersion(versioned);
}

}  // namespace orvane
