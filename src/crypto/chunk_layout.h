// Where things lie in a chunked stream.

#pragma once

#include <cstddef>
#include <cstdint>

#include "orvane/chunk_aes.h"

namespace chunk_aes {

inline constexpr size_t kPrefixSize = CHUNK_AES_PREFIX_LEN;
inline constexpr size_t kTagSize = CHUNK_AES_TAG_LEN;
inline constexpr size_t kChunkSize = CHUNK_AES_CHUNK_LEN;
inline constexpr size_t kSealedChunkSize = CHUNK_AES_SEALED_CHUNK_LEN;

// The ciphertext position of a chunk; negative if a signed 64-bit position cannot express it.
constexpr int64_t ChunkPosition(uint64_t index) {
  if (index > (INT64_MAX - kPrefixSize) / kSealedChunkSize) return -1;
  return static_cast<int64_t>(kPrefixSize + index * kSealedChunkSize);
}

// The index of the final chunk in a ciphertext that has at least its prefix.
constexpr uint64_t FinalChunkIndex(uint64_t ciphertext_size) {
  return (ciphertext_size - kPrefixSize) / kSealedChunkSize;
}

// Decrypts in place the `size` bytes, at least a tag's, that a reader found where a chunk begins.
// Only the final chunk is short.
inline bool OpenSealedChunk(chunk_aes_decrypt_state& state, uint64_t plaintext_offset,
                            uint8_t* chunk, size_t size) {
  const uint8_t* tag = chunk + size - kTagSize;
  if (size == kSealedChunkSize) {
    return chunk_aes_decrypt_state_decrypt_nonfinal_chunk(&state, plaintext_offset, chunk, tag) ==
           0;
  }
  return chunk_aes_decrypt_state_decrypt_final_chunk(&state, plaintext_offset, chunk,
                                                     size - kTagSize, tag) == 0;
}

}  // namespace chunk_aes
