// The chunked stream format of orvane/chunk_aes.h, with strings, stream buffers and exceptions.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>

#include "orvane/chunk_aes.h"
#include "platform/bytes.h"

namespace chunk_aes {

using Key = orvane::SecretArray<CHUNK_AES_KEY_LEN>;
using Nonce = std::array<uint8_t, CHUNK_AES_NONCE_LEN>;

// What everything here throws.
class error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Key generate_key();

std::string encrypt(const Key& key, orvane::ByteView plaintext);
// Using a nonce twice with one key gives away both plaintexts.
std::string encrypt_with_nonce_for_testing(const Key& key, const Nonce& nonce,
                                           orvane::ByteView plaintext);
std::string decrypt(const Key& key, orvane::ByteView ciphertext);

// Encrypts what is written to it into `sink`, which must outlive it. The stream is complete only
// after finalize(); the destructor does not call it, so that an abandoned stream never looks whole.
// After a failure the output is unusable and the writer keeps failing.
class EncryptWriter : public std::streambuf {
 public:
  EncryptWriter(const Key& key, std::streambuf& sink);
  EncryptWriter(const Key& key, const Nonce& nonce, std::streambuf& sink);
  static std::unique_ptr<EncryptWriter> make_with_nonce_for_testing(const Key& key,
                                                                    const Nonce& nonce,
                                                                    std::streambuf& sink);
  EncryptWriter(const EncryptWriter&) = delete;
  EncryptWriter& operator=(const EncryptWriter&) = delete;
  ~EncryptWriter() override;

  // Writes the final chunk and returns its size. Nothing can be written afterwards.
  size_t finalize();

 protected:
  // Synchronises the sink. Buffered plaintext stays: only whole chunks can be written.
  int sync() override;
  int_type overflow(int_type c) override;

 private:
  void beginWrite();
  void emit(size_t size);

  std::streambuf& sink_;
  chunk_aes_encrypt_state state_{};
  orvane::SecretArray<CHUNK_AES_SEALED_CHUNK_LEN> chunk_;
  bool failed_ = false;
};

// Decrypts the stream in `source`, which must outlive it and, for seeking, begin at position 0.
// Only authenticated bytes are delivered, and the end is reported only once it is authenticated.
// Seeking beyond the end stops at the end.
class DecryptReader : public std::streambuf {
 public:
  DecryptReader(const Key& key, std::streambuf& source);
  DecryptReader(const DecryptReader&) = delete;
  DecryptReader& operator=(const DecryptReader&) = delete;
  ~DecryptReader() override;

  // Leaves the read position where it is.
  uint64_t get_authentic_plaintext_len();

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  int_type underflow() override;

 private:
  using Chunk = orvane::SecretArray<CHUNK_AES_SEALED_CHUNK_LEN>;

  std::optional<uint64_t> knownLength() const;
  size_t readChunk(uint64_t plaintext_offset, Chunk& chunk);
  void seekSourceToChunk(uint64_t index);
  void moveTo(uint64_t target);
  void setReadable(size_t position, size_t size);

  std::streambuf& source_;
  // The plaintext offset just after the loaded chunk.
  uint64_t end_offset_ = 0;
  chunk_aes_decrypt_state state_{};
  Chunk chunk_;
};

}  // namespace chunk_aes
