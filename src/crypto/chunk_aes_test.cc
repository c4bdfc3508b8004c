/*
 * Exercises the C calls of orvane/chunk_aes.h at their edges: length arithmetic, overlapping
 * buffers, damaged ciphertext and the chunk-by-chunk states. Refused calls return -1, and the
 * tests go on using the same variables afterwards to see what the refusal left behind. The numbers
 * follow from a 56-byte prefix, 16384-byte chunks and a 16-byte tag on each chunk.
 */
#include "orvane/chunk_aes.h"

#include <gtest/gtest.h>

#include "platform/bytes.h"

namespace orvane {
namespace {

constexpr uint8_t kKey[CHUNK_AES_KEY_LEN] = {1};

TEST(ChunkAes, ArithmeticFailsRatherThanWrap) {
  uint64_t value = 5;
  EXPECT_EQ(chunk_aes_uint64_add_int64(&value, -6), -1);
  EXPECT_EQ(chunk_aes_uint64_sub_uint64(&value, 6), -1);
  EXPECT_EQ(chunk_aes_uint64_add_uint64(&value, UINT64_MAX - 4), -1);
  EXPECT_EQ(chunk_aes_ciphertext_len(UINT64_MAX - 100, &value), -1);
  // The shortest valid ciphertext is 72 bytes, a prefix and one tag. 16456 stops after a full
  // sealed chunk with no final one; 16471 has one byte too few for the final tag.
  for (uint64_t invalid : {0, 55, 71, 16456, 16471}) {
    EXPECT_EQ(chunk_aes_plaintext_len(invalid, &value), -1);
  }
  // Reaches 0 only if the failures above left the 5 in place.
  EXPECT_EQ(chunk_aes_uint64_add_int64(&value, -5), 0);
  EXPECT_EQ(value, 0u);
}

TEST(ChunkAes, OverlappingBuffersAreRefusedAndLeftAlone) {
  // Ten bytes of plaintext, then their ciphertext.
  Bytes memory(10 + 82, 7);
  uint8_t* start = memory.data();
  ASSERT_EQ(chunk_aes_encrypt(kKey, start, 10, start + 10), 0);
  const Bytes before = memory;
  EXPECT_EQ(chunk_aes_encrypt(kKey, start, 10, start + 9), -1);
  // The output would cover bytes 0 to 81, and the plaintext begins at 81.
  EXPECT_EQ(chunk_aes_encrypt(kKey, start + 81, 10, start), -1);
  EXPECT_EQ(chunk_aes_decrypt(kKey, start + 10, 82, start + 1), -1);
  EXPECT_EQ(chunk_aes_decrypt(kKey, start + 10, 82, start + 66), -1);
  EXPECT_EQ(memory, before);
  EXPECT_EQ(chunk_aes_decrypt(kKey, start + 10, 82, start), 0);
}

TEST(ChunkAes, AFailedDecryptionLeavesNoPlaintext) {
  Bytes text(CHUNK_AES_CHUNK_LEN + 1, 7), stream(16473);
  ASSERT_EQ(chunk_aes_encrypt(kKey, text.data(), text.size(), stream.data()), 0);
  // Damages only the final tag. The first chunk is still intact, yet its plaintext must be zeroed
  // too.
  stream.back() ^= 1;
  EXPECT_EQ(chunk_aes_decrypt(kKey, stream.data(), stream.size(), text.data()), -1);
  EXPECT_EQ(text, Bytes(text.size()));
}

TEST(ChunkAes, StatesBindChunksToTheirPlaceAndEndOnce) {
  uint8_t prefix[CHUNK_AES_PREFIX_LEN], tag[CHUNK_AES_TAG_LEN];
  Bytes full(CHUNK_AES_CHUNK_LEN), last = {1, 2, 3};
  chunk_aes_encrypt_state sealing;
  ASSERT_EQ(chunk_aes_encrypt_state_init(&sealing, kKey, prefix), 0);
  ASSERT_EQ(chunk_aes_encrypt_state_encrypt_next_chunk(&sealing, full.data(), tag), 0);
  ASSERT_EQ(chunk_aes_encrypt_state_encrypt_final_chunk(&sealing, last.data(), 3, tag), 0);
  EXPECT_EQ(chunk_aes_encrypt_state_encrypt_final_chunk(&sealing, last.data(), 3, tag), -1);
  EXPECT_EQ(chunk_aes_encrypt_state_encrypt_next_chunk(&sealing, full.data(), tag), -1);

  chunk_aes_decrypt_state opening;
  ASSERT_EQ(chunk_aes_decrypt_state_init(&opening, kKey, prefix), 0);
  const auto open_last_at = [&](uint64_t offset) {
    // Decryption works in place, so each attempt needs a fresh copy.
    Bytes chunk = last;
    return chunk_aes_decrypt_state_decrypt_final_chunk(&opening, offset, chunk.data(), 3, tag);
  };
  uint64_t length = 0;
  // The chunk was sealed second, so it opens at offset 16384 and nowhere else.
  EXPECT_EQ(open_last_at(0), -1);
  EXPECT_EQ(open_last_at(CHUNK_AES_CHUNK_LEN + 1), -1);
  EXPECT_EQ(chunk_aes_decrypt_state_authentic_plaintext_len(&opening, &length), -1);
  EXPECT_EQ(open_last_at(CHUNK_AES_CHUNK_LEN), 0);
  EXPECT_EQ(chunk_aes_decrypt_state_authentic_plaintext_len(&opening, &length), 0);
  EXPECT_EQ(length, CHUNK_AES_CHUNK_LEN + 3u);
}

}  // namespace
}  // namespace orvane
