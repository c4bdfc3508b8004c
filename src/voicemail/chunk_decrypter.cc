/*
 * Maps chunk indexes to byte ranges of a ciphertext, which is a prefix followed by sealed chunks,
 * and opens those chunks. The constructor fixes the final index from the manifest's length, and
 * both the range and the size checks rest on it. A valid prefix must set up the stream state
 * first; then chunks may come in any order, or repeatedly. Opening the final chunk also fixes the
 * authenticated plaintext length, with which any later final chunk must agree.
 */
#include "voicemail/chunk_decrypter.h"

#include <algorithm>
#include <utility>

#include "core/exceptions.h"
#include "crypto/chunk_layout.h"

namespace orvane::voicemail {
namespace {

using chunk_aes::kChunkSize;
using chunk_aes::kPrefixSize;
using chunk_aes::kSealedChunkSize;
using chunk_aes::kTagSize;

chunk_aes::Key checkedKey(const ManifestEntry& entry) {
  if (entry.key.size() != chunk_aes::Key::size()) {
    OV_THROW_AS("DecryptionSession", kGeneric, kVoicemailCiphertext, "Invalid key, size is ",
                entry.key.size(), ", should be ", chunk_aes::Key::size());
  }
  return chunk_aes::Key(entry.key);
}

// The chunk in which the last byte lies.
uint64_t calculateFinalChunkIndex(uint64_t ciphertext_length) {
  // The least length is a prefix and a bare tag, 56 + 16 = 72 bytes, which is an empty recording.
  // The check also keeps the subtraction below from wrapping.
  if (ciphertext_length < kPrefixSize + kTagSize) {
    OV_THROW_AS("DecryptionSession", kGeneric, kVoicemailCiphertext,
                "Invalid ciphertext, should have at least one chunk");
  }
  // With sealed chunks of 16400 bytes, a length of 16456 gives 16399 / 16400 = 0, and 16457 gives
  // 1.
  return (ciphertext_length - 1 - kPrefixSize) / kSealedChunkSize;
}

template <typename... Pieces>
[[noreturn]] void refuseChunk(const Pieces&... pieces) {
  OV_THROW_AS("decryptChunk", kGeneric, kVoicemailChunk, pieces...);
}

}  // namespace

ChunkDecrypter::ChunkDecrypter(const ManifestEntry& entry)
    : key_(checkedKey(entry)),
      ciphertext_length_(entry.ciphertext_length),
      final_index_(calculateFinalChunkIndex(entry.ciphertext_length)) {}

ChunkDecrypter::~ChunkDecrypter() { Wipe(state_.stream_key); }

CiphertextRange ChunkDecrypter::rangeOfChunk(uint64_t index) const {
  const uint64_t start = kPrefixSize + index * kSealedChunkSize;
  // The index is compared, because only up to the final one is `start` sure not to wrap.
  if (index > final_index_) {
    OV_THROW_AS("getChunkSync", kGeneric, kVoicemailCiphertext,
                "trying to read past ciphertext length at chunk index=", index, " (offset: ", start,
                ")");
  }
  // The final chunk gets what is left, which is at least one byte, as the last byte lies in it.
  return {start, std::min<uint64_t>(kSealedChunkSize, ciphertext_length_ - start)};
}

CiphertextRange ChunkDecrypter::rangeCovering(uint64_t offset, uint64_t length) const {
  // The inclusive end stops at UINT64_MAX where the sum would wrap. A length of 0 would itself
  // wrap in `length - 1`.
  const uint64_t last_byte = offset + std::min(length - 1, UINT64_MAX - offset);
  // Offset 16380 with length 10 ends at byte 16389, so it needs chunks 0 and 1. An offset past the
  // final chunk throws here, while an excessive length is just cut.
  const CiphertextRange first = rangeOfChunk(offset / kChunkSize);
  const CiphertextRange last = rangeOfChunk(std::min(last_byte / kChunkSize, final_index_));
  return {first.offset, last.offset + last.length - first.offset};
}

void ChunkDecrypter::initializeWithPrefix(const std::string& prefix) {
  if (has_prefix_) {
    OV_THROW(kGeneric, kVoicemailCiphertext,
             "State machine error: we got a prefix read but we are already initialized");
  }
  if (prefix.size() != kPrefixSize) {
    OV_THROW(kGeneric, kVoicemailRead, "Buffer size is ", prefix.size(),
             " bytes, expected: ", kPrefixSize, " bytes for prefix");
  }
  // The call gets a bare pointer and cannot see the length, so the size must have been checked
  // before.
  if (chunk_aes_decrypt_state_init(&state_, key_.data(), ByteView(prefix).data()) != 0) {
    OV_THROW(kGeneric, kVoicemailStreamPrefix, "Failed to initialize chunked AES decrypt state");
  }
  has_prefix_ = true;
}

DecryptedChunk ChunkDecrypter::decryptChunk(uint64_t index, std::string sealed) {
  // Without a prefix the stream key is all zeros, under which anybody could make a chunk.
  if (!has_prefix_) refuseChunk("Got chunk index ", index, " before the prefix");
  // Must precede the opening and the resize below, where a size under kTagSize would wrap.
  checkChunkSize(index, sealed.size());
  const bool is_final = index == final_index_;
  // Opened in place and bound to its plaintext position, 32768 for chunk 2, so a chunk moved to
  // another index fails.
  if (!chunk_aes::OpenSealedChunk(state_, index * kChunkSize,
                                  reinterpret_cast<uint8_t*>(sealed.data()), sealed.size())) {
    refuseChunk(is_final ? "Failed to decrypt final chunk" : "Failed to decrypt non-final chunk");
  }
  // Comes before the return, so a final chunk that contradicts an earlier ending yields no
  // plaintext.
  if (is_final) recordPlaintextLength();
  max_decrypted_chunk_ = std::max(max_decrypted_chunk_, index);
  sealed.resize(sealed.size() - kTagSize);
  return {index, std::move(sealed), is_final};
}

// The final chunk is short, and no other is.
void ChunkDecrypter::checkChunkSize(uint64_t index, size_t size) const {
  const auto refuse_at = [&](const char* what, const char* where) {
    refuseChunk(what, " chunk index ", index, " ", where, " calculated EOF chunk index ",
                final_index_);
  };
  if (index > final_index_) refuse_at("Trying to decrypt", "after");
  if (size == 0) refuse_at("Got empty chunk for", "at or before");
  if (size < kTagSize) refuseChunk("Buffer size is ", size, " which is too small");
  if (size > kSealedChunkSize) {
    refuseChunk("Buffer size is ", size, " which is bigger than ciphertext chunk length (",
                kSealedChunkSize, ")");
  }
  // If the final index is 1, chunk 0 must have 16400 bytes and chunk 1 from 16 to 16399. So a
  // plaintext of exactly 16384 bytes ends with a chunk that is a bare tag.
  const bool is_full = size == kSealedChunkSize;
  if (is_full && index == final_index_) refuse_at("Got full chunk for", "at or after");
  if (!is_full && index != final_index_) refuse_at("Got short chunk for", "not at");
}

// Whoever has the key can make several final chunks; the first one seen stays the true one.
void ChunkDecrypter::recordPlaintextLength() {
  uint64_t length = 0;
  if (chunk_aes_decrypt_state_authentic_plaintext_len(&state_, &length) != 0) {
    refuseChunk("Unable to authenticate plaintext length after decrypting (apparent) final chunk");
  }
  // For the first final chunk value_or compares the length with itself, so this can fail only from
  // the second on.
  if (authentic_plaintext_len_.value_or(length) != length) {
    refuseChunk("authentic plaintext length changed");
  }
  authentic_plaintext_len_ = length;
}

}  // namespace orvane::voicemail
