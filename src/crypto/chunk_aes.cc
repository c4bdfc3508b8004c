// The stream format itself: lengths, keys, chunks and whole buffers.

#include "orvane/chunk_aes.h"

#include <openssl/rand.h>

#include <cstring>

#include "crypto/chunk_layout.h"
#include "crypto/little_endian.h"
#include "platform/aes_gcm.h"
#include "platform/bytes.h"
#include "platform/openssl.h"

namespace {

using chunk_aes::kChunkSize;
using chunk_aes::kPrefixSize;
using chunk_aes::kSealedChunkSize;
using chunk_aes::kTagSize;
using orvane::AesGcm;
using orvane::ByteView;

constexpr size_t kKeySize = CHUNK_AES_KEY_LEN;
constexpr size_t kNonceSize = CHUNK_AES_NONCE_LEN;
constexpr size_t kIVSize = CHUNK_AES_IV_LEN;
constexpr size_t kCommitmentSize = kPrefixSize - kNonceSize;
// Plaintext positions must stay within a signed 64-bit number.
constexpr uint64_t kOffsetLimit = (uint64_t{1} << 63) - kChunkSize;

int ToStatus(bool succeeded) { return succeeded ? 0 : -1; }

// SHA-512(key, nonce) is the stream's own key followed by the commitment to `key`.
bool DeriveStreamKey(const uint8_t* key, const uint8_t* nonce, uint8_t* stream_key,
                     uint8_t* commitment) {
  orvane::SecretArray<kKeySize + kNonceSize> input;
  std::memcpy(input.data(), key, kKeySize);
  std::memcpy(input.data() + kKeySize, nonce, kNonceSize);
  orvane::SecretArray<kKeySize + kCommitmentSize> digest;
  const EVP_MD* sha512 = orvane::openssl::Sha512();
  // SHA-512 writes 64 bytes, so the key and commitment sizes must add up to that.
  if (EVP_Digest(input.data(), input.size(), digest.data(), nullptr, sha512, nullptr) != 1) {
    return false;
  }
  std::memcpy(stream_key, digest.data(), kKeySize);
  std::memcpy(commitment, digest.data() + kKeySize, kCommitmentSize);
  return true;
}

// Encrypts and decrypts the chunks of one stream. A chunk's IV holds its index and whether it is
// the final one, that is, short; so none can be moved, and none be dropped from the end.
class ChunkCipher {
 public:
  explicit ChunkCipher(const uint8_t* stream_key) : gcm_(stream_key, kIVSize) {}

  bool Seal(uint64_t offset, ByteView plaintext, uint8_t* out, uint8_t* tag) {
    return gcm_.Seal(iv(offset, plaintext.size()).data(), {}, plaintext, out, tag);
  }

  // The IV keeps just the chunk index of the offset, so an offset inside a chunk would pass for
  // the chunk's start; it is refused instead.
  bool Open(uint64_t offset, ByteView ciphertext, const uint8_t* tag, uint8_t* out) {
    return offset % kChunkSize == 0 &&
           gcm_.Open(iv(offset, ciphertext.size()).data(), {}, ciphertext, tag, out);
  }

 private:
  static std::array<uint8_t, kIVSize> iv(uint64_t offset, size_t size) {
    // The chunk index is doubled to free the lowest bit for the final mark: chunk 3 gives 6 when
    // full and 7 when short. A full chunk thus cannot share an IV with a final one.
    const uint64_t counter = 2 * (offset / kChunkSize) + (size < kChunkSize ? 1 : 0);
    std::array<uint8_t, kIVSize> iv{};
    std::ranges::copy(orvane::ToLittleEndian(counter), iv.begin());
    return iv;
  }

  AesGcm gcm_;
};

// A state on our own stack.
template <typename State>
struct Wiped : State {
  // Erases the derived key on each way out of a function, early returns included.
  ~Wiped() { orvane::Wipe(this->stream_key); }
};

// Ranges are half open: four bytes at 0 and a range starting at 4 merely touch, and an empty range
// overlaps nothing.
bool Overlap(const uint8_t* a, uint64_t a_size, const uint8_t* b, uint64_t b_size) {
  // std::less orders pointers into different arrays, for which the built-in comparison gives no
  // guaranteed order.
  const std::less<const uint8_t*> before;
  return a_size != 0 && b_size != 0 && before(a, b + b_size) && before(b, a + a_size);
}

// Handles signed and unsigned addends alike, because the builtin checks the exact sum against
// uint64_t: 5 plus -6 fails, 5 plus -5 gives 0. On failure the value keeps its old number.
template <typename Addend>
int Add(uint64_t* value, Addend addend) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(*value, addend, &sum)) return -1;
  *value = sum;
  return 0;
}

}  // namespace

int chunk_aes_uint64_add_uint64(uint64_t* value, uint64_t addend) { return Add(value, addend); }

int chunk_aes_uint64_add_int64(uint64_t* value, int64_t addend) { return Add(value, addend); }

int chunk_aes_uint64_sub_uint64(uint64_t* value, uint64_t subtrahend) {
  if (subtrahend > *value) return -1;
  *value -= subtrahend;
  return 0;
}

int chunk_aes_ciphertext_len(uint64_t plaintext_len, uint64_t* ciphertext_len) {
  // The 1 is the final chunk, present even when empty: kChunkSize bytes of text make one full
  // chunk and one empty one, so two tags.
  uint64_t total = kPrefixSize + (plaintext_len / kChunkSize + 1) * kTagSize;
  if (Add(&total, plaintext_len) != 0) return -1;
  *ciphertext_len = total;
  return 0;
}

int chunk_aes_plaintext_len(uint64_t ciphertext_len, uint64_t* plaintext_len) {
  if (ciphertext_len < kPrefixSize) return -1;
  const uint64_t body = ciphertext_len - kPrefixSize;
  // The remainder is the sealed final chunk, which holds at least its tag. A body of exactly
  // kSealedChunkSize leaves 0 and is refused, because its final chunk is missing.
  if (body % kSealedChunkSize < kTagSize) return -1;
  *plaintext_len = body - (body / kSealedChunkSize + 1) * kTagSize;
  return 0;
}

int chunk_aes_generate_key(uint8_t* key) { return ToStatus(RAND_bytes(key, kKeySize) == 1); }

int chunk_aes_generate_random_nonce(uint8_t* nonce) {
  return ToStatus(RAND_bytes(nonce, kNonceSize) == 1);
}

int chunk_aes_aesgcm_encrypt(const uint8_t* key, const uint8_t* iv, uint8_t* buffer, size_t len,
                             uint8_t* tag) {
  return ToStatus(AesGcm(key, kIVSize).Seal(iv, {}, {buffer, len}, buffer, tag));
}

int chunk_aes_aesgcm_decrypt(const uint8_t* key, const uint8_t* iv, uint8_t* buffer, size_t len,
                             const uint8_t* tag) {
  return ToStatus(AesGcm(key, kIVSize).Open(iv, {}, {buffer, len}, tag, buffer));
}

// out must have room for the length given by chunk_aes_ciphertext_len and may not overlap
// plaintext.
int chunk_aes_encrypt(const uint8_t* key, const uint8_t* plaintext, size_t len, uint8_t* out) {
  uint8_t nonce[kNonceSize];
  if (chunk_aes_generate_random_nonce(nonce) != 0) return -1;
  return chunk_aes_encrypt_with_nonce(key, nonce, plaintext, len, out);
}

int chunk_aes_encrypt_with_nonce(const uint8_t* key, const uint8_t* nonce, const uint8_t* plaintext,
                                 size_t len, uint8_t* out) {
  uint64_t out_len = 0;
  Wiped<chunk_aes_encrypt_state> state{};
  // Overlap is ruled out before the state's init, which already writes the prefix into out.
  if (chunk_aes_ciphertext_len(len, &out_len) != 0 || Overlap(plaintext, len, out, out_len) ||
      chunk_aes_encrypt_state_init_with_nonce(&state, key, nonce, out) != 0) {
    return -1;
  }
  ChunkCipher cipher(state.stream_key);
  // Running up to and including len adds the empty final chunk when len is a multiple of
  // kChunkSize; len 0 gives one pass that seals an empty chunk.
  for (size_t offset = 0; offset <= len; offset += kChunkSize) {
    const ByteView chunk(plaintext + offset, std::min(kChunkSize, len - offset));
    uint8_t* sealed = out + chunk_aes::ChunkPosition(offset / kChunkSize);
    if (!cipher.Seal(offset, chunk, sealed, sealed + chunk.size())) return -1;
  }
  return 0;
}

int chunk_aes_decrypt(const uint8_t* key, const uint8_t* ciphertext, size_t len, uint8_t* out) {
  uint64_t out_len = 0;
  Wiped<chunk_aes_decrypt_state> state{};
  // Init compares the commitment, so a wrong key is found before a chunk is written to out.
  if (chunk_aes_plaintext_len(len, &out_len) != 0 || Overlap(ciphertext, len, out, out_len) ||
      chunk_aes_decrypt_state_init(&state, key, ciphertext) != 0) {
    return -1;
  }
  ChunkCipher cipher(state.stream_key);
  for (size_t offset = 0; offset <= out_len; offset += kChunkSize) {
    const ByteView chunk(ciphertext + chunk_aes::ChunkPosition(offset / kChunkSize),
                         std::min<size_t>(kChunkSize, out_len - offset));
    if (!cipher.Open(offset, chunk, chunk.data() + chunk.size(), out + offset)) {
      // Earlier chunks are already in out, offset bytes of them. They are wiped so that a refused
      // stream leaves none of them behind.
      orvane::Wipe(out, offset);
      return -1;
    }
  }
  return 0;
}

int chunk_aes_encrypt_state_init(chunk_aes_encrypt_state* state, const uint8_t* key,
                                 uint8_t* prefix) {
  uint8_t nonce[kNonceSize];
  if (chunk_aes_generate_random_nonce(nonce) != 0) return -1;
  return chunk_aes_encrypt_state_init_with_nonce(state, key, nonce, prefix);
}

int chunk_aes_encrypt_state_init_with_nonce(chunk_aes_encrypt_state* state, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* prefix) {
  if (!DeriveStreamKey(key, nonce, state->stream_key, prefix + kNonceSize)) return -1;
  // memmove, as nonce may already be the start of prefix; the commitment written above lies behind
  // it.
  std::memmove(prefix, nonce, kNonceSize);
  state->plaintext_offset = 0;
  state->finalized = false;
  return 0;
}

// Seals kChunkSize bytes in place. Shorter data has to go to the final call, since this one takes
// no length.
int chunk_aes_encrypt_state_encrypt_next_chunk(chunk_aes_encrypt_state* state, uint8_t* chunk,
                                               uint8_t* tag) {
  const uint64_t offset = state->plaintext_offset;
  if (state->finalized || offset >= kOffsetLimit ||
      !ChunkCipher(state->stream_key).Seal(offset, {chunk, kChunkSize}, chunk, tag)) {
    return -1;
  }
  state->plaintext_offset += kChunkSize;
  return 0;
}

int chunk_aes_encrypt_state_encrypt_final_chunk(chunk_aes_encrypt_state* state, uint8_t* chunk,
                                                size_t len, uint8_t* tag) {
  if (state->finalized) return -1;
  // Set even if this call fails: the final IV must never be used twice.
  state->finalized = true;
  // A full chunk cannot be final, as its IV would say otherwise. Text of exactly kChunkSize bytes
  // takes one call for a full chunk and then this one with len 0.
  return ToStatus(
      len < kChunkSize &&
      ChunkCipher(state->stream_key).Seal(state->plaintext_offset, {chunk, len}, chunk, tag));
}

int chunk_aes_decrypt_state_init(chunk_aes_decrypt_state* state, const uint8_t* key,
                                 const uint8_t* prefix) {
  state->authentic_plaintext_len = 0;
  state->final_seen = false;
  uint8_t commitment[kCommitmentSize];
  // Recomputes the commitment from the key and the nonce at the front of prefix, and compares it
  // in constant time. stream_key is filled even when the comparison fails, so the caller must
  // check the result.
  return ToStatus(DeriveStreamKey(key, prefix, state->stream_key, commitment) &&
                  orvane::ConstantTimeEqual(commitment, {prefix + kNonceSize, kCommitmentSize}));
}

// Leaves the state unchanged, so chunks can be opened in whatever order the caller likes; the
// offset it passes is authenticated through the IV.
int chunk_aes_decrypt_state_decrypt_nonfinal_chunk(chunk_aes_decrypt_state* state,
                                                   uint64_t plaintext_offset, uint8_t* chunk,
                                                   const uint8_t* tag) {
  return ToStatus(
      ChunkCipher(state->stream_key).Open(plaintext_offset, {chunk, kChunkSize}, tag, chunk));
}

int chunk_aes_decrypt_state_decrypt_final_chunk(chunk_aes_decrypt_state* state,
                                                uint64_t plaintext_offset, uint8_t* chunk,
                                                size_t len, const uint8_t* tag) {
  if (len >= kChunkSize ||
      !ChunkCipher(state->stream_key).Open(plaintext_offset, {chunk, len}, tag, chunk)) {
    return -1;
  }
  // Recorded after the tag has been verified, so the length is an authenticated one: offset 2 *
  // kChunkSize with len 5 gives 2 * kChunkSize + 5.
  state->authentic_plaintext_len = plaintext_offset + len;
  state->final_seen = true;
  return 0;
}

int chunk_aes_decrypt_state_authentic_plaintext_len(const chunk_aes_decrypt_state* state,
                                                    uint64_t* len) {
  // Until the final chunk is opened the true length is unknown, and the caller's len stays as it
  // was.
  if (!state->final_seen) return -1;
  *len = state->authentic_plaintext_len;
  return 0;
}
