// A message's annex is left out of its hash, so that older clients, who drop it, still agree on
// that. It is bound only by the annex hash beside it, which every reader must therefore check.

#pragma once

#include "crypto/woof_hasher.h"
#include "platform/bytes.h"

namespace orvane {

template <typename Message>
void SetAnnexHash(Message& message) {
  message.set_annex_hash(ToString(woofSha256(message.annex_1())));
}

// An empty annex can be dropped on the way without changing any hash, so look at the hash too.
template <typename Message>
bool CommitsToAnnex(const Message& message) {
  return message.has_annex_1() || !message.annex_hash().empty();
}

// Also true for a message with neither an annex nor its hash.
template <typename Message>
bool AnnexMatchesHash(const Message& message) {
  if (!CommitsToAnnex(message)) return true;
  return ByteView(message.annex_hash()) == ByteView(woofSha256(message.annex_1()));
}

}  // namespace orvane
