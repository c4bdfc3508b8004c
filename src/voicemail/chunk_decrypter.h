#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/chunk_stream.h"
#include "orvane/voicemail.h"
#include "voicemail/manifest_entry.h"

namespace orvane::voicemail {

using CiphertextRange = GetCiphertextRangeResult;

struct DecryptedChunk {
  uint64_t index;
  std::string plaintext;
  bool is_final;
};

// Says where the chunks of one recording lie, and decrypts them in any order. It trusts neither the
// manifest entry nor the bytes that it is given; every refusal is a ClientException. It does no I/O
// and belongs to one thread.
class ChunkDecrypter {
 public:
  // Refuses a key of the wrong size, and a length that leaves no room for a chunk.
  explicit ChunkDecrypter(const ManifestEntry& entry);
  ChunkDecrypter(const ChunkDecrypter&) = delete;
  ChunkDecrypter& operator=(const ChunkDecrypter&) = delete;
  ~ChunkDecrypter();

  // The layout, as the manifest's length implies it.
  uint64_t finalChunkIndex() const { return final_index_; }
  // Refuses an index after the final one.
  CiphertextRange rangeOfChunk(uint64_t index) const;
  // The whole chunks that hold a range of plaintext, as far as there are any. The range is not
  // empty and begins within the plaintext.
  CiphertextRange rangeCovering(uint64_t offset, uint64_t length) const;

  // The prefix comes before any chunk. After a refusal another may be tried.
  bool hasPrefix() const { return has_prefix_; }
  void initializeWithPrefix(const std::string& prefix);

  // Returns nothing that has not been authenticated for that position.
  DecryptedChunk decryptChunk(uint64_t index, std::string sealed);

  // Known once the final chunk has been decrypted, and never inferred from the manifest.
  std::optional<uint64_t> authenticPlaintextLength() const { return authentic_plaintext_len_; }
  uint64_t maxDecryptedChunk() const { return max_decrypted_chunk_; }

 private:
  void checkChunkSize(uint64_t index, size_t size) const;
  void recordPlaintextLength();

  const chunk_aes::Key key_;
  const uint64_t ciphertext_length_;
  const uint64_t final_index_;

  chunk_aes_decrypt_state state_{};
  bool has_prefix_ = false;
  std::optional<uint64_t> authentic_plaintext_len_;
  uint64_t max_decrypted_chunk_ = 0;
};

}  // namespace orvane::voicemail
