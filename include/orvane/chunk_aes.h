/* The chunked AES-256-GCM stream format of mail pieces and voicemail recordings, for C and C++.
 *
 * A stream is a prefix that commits to the key, then the plaintext in chunks. Each chunk is
 * authenticated on its own and bound to its position, so a reader can seek. The last one is marked
 * and always shorter than a full chunk, if need be empty, so a cut stream never passes for whole.
 *
 * Functions return 0, or -1 on failure, unless they say otherwise. Plaintext that fails
 * authentication is overwritten with zeros. There is no global state; a state, writer or reader
 * belongs to one thread at a time, and holds key material that its owner should wipe. */

#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

#define CHUNK_AES_KEY_LEN 32
#define CHUNK_AES_NONCE_LEN 24
#define CHUNK_AES_PREFIX_LEN 56
#define CHUNK_AES_IV_LEN 12
#define CHUNK_AES_TAG_LEN 16
#define CHUNK_AES_CHUNK_LEN 16384
#define CHUNK_AES_SEALED_CHUNK_LEN (CHUNK_AES_CHUNK_LEN + CHUNK_AES_TAG_LEN)

/* Checked arithmetic: fails, leaving the value alone, if the result would be out of range. */
int chunk_aes_uint64_add_uint64(uint64_t* value, uint64_t addend);
int chunk_aes_uint64_sub_uint64(uint64_t* value, uint64_t subtrahend);
int chunk_aes_uint64_add_int64(uint64_t* value, int64_t addend);

int chunk_aes_ciphertext_len(uint64_t plaintext_len, uint64_t* ciphertext_len);
/* Fails for a length that no stream has. */
int chunk_aes_plaintext_len(uint64_t ciphertext_len, uint64_t* plaintext_len);

int chunk_aes_generate_key(uint8_t* key);
int chunk_aes_generate_random_nonce(uint8_t* nonce);

/* Plain AES-256-GCM in place, without associated data, for less than 2^31 bytes. */
int chunk_aes_aesgcm_encrypt(const uint8_t* key, const uint8_t* iv, uint8_t* buffer, size_t len,
                             uint8_t* tag);
int chunk_aes_aesgcm_decrypt(const uint8_t* key, const uint8_t* iv, uint8_t* buffer, size_t len,
                             const uint8_t* tag);

/* Whole buffers. `out` has the size that the length functions give; if it overlaps the input, the
 * call fails and writes nothing. Here and below, a nonce must never be used twice with one key. */
int chunk_aes_encrypt(const uint8_t* key, const uint8_t* plaintext, size_t len, uint8_t* out);
int chunk_aes_encrypt_with_nonce(const uint8_t* key, const uint8_t* nonce, const uint8_t* plaintext,
                                 size_t len, uint8_t* out);
int chunk_aes_decrypt(const uint8_t* key, const uint8_t* ciphertext, size_t len, uint8_t* out);

/* Encryption chunk by chunk, in place: any number of full chunks, then one final chunk. */
typedef struct chunk_aes_encrypt_state {
  uint8_t stream_key[CHUNK_AES_KEY_LEN];
  uint64_t plaintext_offset;
  uint8_t finalized;
} chunk_aes_encrypt_state;

int chunk_aes_encrypt_state_init(chunk_aes_encrypt_state* state, const uint8_t* key,
                                 uint8_t* prefix);
int chunk_aes_encrypt_state_init_with_nonce(chunk_aes_encrypt_state* state, const uint8_t* key,
                                            const uint8_t* nonce, uint8_t* prefix);
int chunk_aes_encrypt_state_encrypt_next_chunk(chunk_aes_encrypt_state* state, uint8_t* chunk,
                                               uint8_t* tag);
/* `len` is below CHUNK_AES_CHUNK_LEN. */
int chunk_aes_encrypt_state_encrypt_final_chunk(chunk_aes_encrypt_state* state, uint8_t* chunk,
                                                size_t len, uint8_t* tag);

/* Decryption chunk by chunk, in place and in any order. */
typedef struct chunk_aes_decrypt_state {
  uint8_t stream_key[CHUNK_AES_KEY_LEN];
  uint64_t authentic_plaintext_len;
  uint8_t final_seen;
} chunk_aes_decrypt_state;

/* Fails if the prefix does not commit to this key. */
int chunk_aes_decrypt_state_init(chunk_aes_decrypt_state* state, const uint8_t* key,
                                 const uint8_t* prefix);
int chunk_aes_decrypt_state_decrypt_nonfinal_chunk(chunk_aes_decrypt_state* state,
                                                   uint64_t plaintext_offset, uint8_t* chunk,
                                                   const uint8_t* tag);
int chunk_aes_decrypt_state_decrypt_final_chunk(chunk_aes_decrypt_state* state,
                                                uint64_t plaintext_offset, uint8_t* chunk,
                                                size_t len, const uint8_t* tag);
/* Fails until the final chunk has been decrypted. */
int chunk_aes_decrypt_state_authentic_plaintext_len(const chunk_aes_decrypt_state* state,
                                                    uint64_t* len);

#define CHUNK_AES_SEEK_SET 0
#define CHUNK_AES_SEEK_CUR 1
#define CHUNK_AES_SEEK_END 2

/* Returns the number of bytes taken; 0 or less is a failure. */
typedef int64_t (*chunk_aes_write_fn)(void* user, const uint8_t* bytes, size_t len);
/* Returns the number of bytes read, 0 at the end, or less on failure. */
typedef int64_t (*chunk_aes_read_fn)(void* user, uint8_t* buffer, size_t len);
/* Seeks from the start or the end. Returns the new position, or less than 0 on failure. */
typedef int64_t (*chunk_aes_seek_fn)(void* user, int64_t offset, int whence);

/* Writes a stream through a callback. Once it has failed or been finalized, every call fails. */
typedef struct chunk_aes_encrypt_writer {
  chunk_aes_encrypt_state state;
  uint8_t buffer[CHUNK_AES_SEALED_CHUNK_LEN];
  uint16_t buffer_len;
  uint8_t failed;
} chunk_aes_encrypt_writer;

int chunk_aes_encrypt_writer_init(chunk_aes_encrypt_writer* writer, const uint8_t* key,
                                  chunk_aes_write_fn write, void* user);
int chunk_aes_encrypt_writer_init_with_nonce(chunk_aes_encrypt_writer* writer, const uint8_t* key,
                                             const uint8_t* nonce, chunk_aes_write_fn write,
                                             void* user);
/* Returns `len` or -1. */
int64_t chunk_aes_encrypt_writer_write(chunk_aes_encrypt_writer* writer, chunk_aes_write_fn write,
                                       void* user, const uint8_t* bytes, size_t len);
int chunk_aes_encrypt_writer_finalize(chunk_aes_encrypt_writer* writer, chunk_aes_write_fn write,
                                      void* user);

/* Reads a stream through callbacks. */
typedef struct chunk_aes_decrypt_reader {
  chunk_aes_decrypt_state state;
  uint64_t next_plaintext_offset;
  uint8_t buffer[CHUNK_AES_SEALED_CHUNK_LEN];
  uint16_t buffer_pos;
  uint16_t buffer_len;
} chunk_aes_decrypt_reader;

int chunk_aes_decrypt_reader_init(chunk_aes_decrypt_reader* reader, const uint8_t* key,
                                  chunk_aes_read_fn read, void* user);
/* Returns the number of bytes delivered, less than `len` only at the authentic end, or -1. */
int64_t chunk_aes_decrypt_reader_read(chunk_aes_decrypt_reader* reader, chunk_aes_read_fn read,
                                      void* user, uint8_t* buffer, size_t len);
/* Returns the new plaintext position, at most the plaintext's length, or -1. A target that is out
 * of range leaves the position alone. */
int64_t chunk_aes_decrypt_reader_seek(chunk_aes_decrypt_reader* reader, chunk_aes_read_fn read,
                                      void* read_user, chunk_aes_seek_fn seek, void* seek_user,
                                      int64_t offset, int whence);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif
