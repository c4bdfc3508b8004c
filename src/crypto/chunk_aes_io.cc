// The C writer and reader of chunked streams.

#include <cstring>
#include <optional>

#include "crypto/chunk_layout.h"
#include "orvane/chunk_aes.h"
#include "platform/bytes.h"

namespace {

using chunk_aes::kChunkSize;
using chunk_aes::kPrefixSize;
using chunk_aes::kSealedChunkSize;
using chunk_aes::kTagSize;

// The caller's callbacks. One that claims more bytes than it was offered has failed.

struct Sink {
  bool WriteAll(const uint8_t* bytes, size_t size) const {
    for (size_t done = 0; done < size;) {
      const int64_t taken = write(user, bytes + done, size - done);
      // Zero counts as failure too, since retrying a write that takes nothing could loop for ever.
      if (taken <= 0 || static_cast<uint64_t>(taken) > size - done) return false;
      done += static_cast<size_t>(taken);
    }
    return true;
  }

  chunk_aes_write_fn write;
  void* user;
};

struct Source {
  // Fewer than `size` bytes only at the end of the input.
  std::optional<size_t> ReadUpTo(uint8_t* buffer, size_t size) const {
    size_t done = 0;
    while (done < size) {
      const int64_t count = read(user, buffer + done, size - done);
      if (count < 0 || static_cast<uint64_t>(count) > size - done) return std::nullopt;
      // A short read is not the end of the input; a count of 0 is.
      if (count == 0) break;
      done += static_cast<size_t>(count);
    }
    return done;
  }

  chunk_aes_read_fn read;
  void* user;
};

struct Seeker {
  int64_t End() const { return seek(user, 0, CHUNK_AES_SEEK_END); }

  bool ToChunk(uint64_t index) const {
    // A negative position is refused here, before it could reach the callback.
    const int64_t position = chunk_aes::ChunkPosition(index);
    return position >= 0 && seek(user, position, CHUNK_AES_SEEK_SET) >= 0;
  }

  chunk_aes_seek_fn seek;
  void* user;
};

// Encrypts in place with the tag right behind, so chunk and tag go out in one piece; the buffer
// must hold kSealedChunkSize bytes. buffer_len is cleared first and stays 0 on failure.
bool FlushFullChunk(chunk_aes_encrypt_writer& writer, const Sink& sink) {
  writer.buffer_len = 0;
  return chunk_aes_encrypt_state_encrypt_next_chunk(&writer.state, writer.buffer,
                                                    writer.buffer + kChunkSize) == 0 &&
         sink.WriteAll(writer.buffer, kSealedChunkSize);
}

// Reads and decrypts the chunk at which the source stands; returns the size of its plaintext.
std::optional<size_t> ReadChunk(chunk_aes_decrypt_state& state, const Source& source,
                                uint64_t plaintext_offset, uint8_t* buffer) {
  // Asks for a whole sealed chunk. Since ReadUpTo returns less just at the end of the input, a
  // smaller size marks the final chunk.
  const std::optional<size_t> size = source.ReadUpTo(buffer, kSealedChunkSize);
  if (!size || *size < kTagSize ||
      !chunk_aes::OpenSealedChunk(state, plaintext_offset, buffer, *size)) {
    return std::nullopt;
  }
  return *size - kTagSize;
}

bool LoadChunk(chunk_aes_decrypt_reader& reader, const Source& source) {
  // Emptied before reading, so that after a failure no bytes of the old or the refused chunk can
  // be handed out.
  reader.buffer_pos = reader.buffer_len = 0;
  const auto size = ReadChunk(reader.state, source, reader.next_plaintext_offset, reader.buffer);
  if (!size || chunk_aes_uint64_add_uint64(&reader.next_plaintext_offset, *size) != 0) return false;
  reader.buffer_len = static_cast<uint16_t>(*size);
  return true;
}

bool NoChunkFollows(const chunk_aes_decrypt_reader& reader) {
  // Both tests are needed: a seek can learn the final length while the reader still stands far
  // before it.
  return reader.state.final_seen &&
         reader.next_plaintext_offset == reader.state.authentic_plaintext_len;
}

// Authenticates the final chunk aside and puts the source back, so that reading can go on.
bool LearnLength(chunk_aes_decrypt_reader& reader, const Source& source, const Seeker& seeker) {
  const int64_t end = seeker.End();
  // Also catches a negative result, which means that the seek failed.
  if (end < static_cast<int64_t>(kPrefixSize)) return false;
  const uint64_t index = chunk_aes::FinalChunkIndex(static_cast<uint64_t>(end));
  // Kept apart from reader.buffer, which may hold plaintext not yet read.
  orvane::SecretArray<kSealedChunkSize> chunk;
  return seeker.ToChunk(index) &&
         ReadChunk(reader.state, source, index * kChunkSize, chunk.data()) &&
         reader.state.final_seen && seeker.ToChunk(reader.next_plaintext_offset / kChunkSize);
}

std::optional<uint64_t> SeekOrigin(const chunk_aes_decrypt_reader& reader, int whence) {
  switch (whence) {
    case CHUNK_AES_SEEK_SET:
      return 0;
    case CHUNK_AES_SEEK_CUR:
      // next_plaintext_offset is the end of the buffered chunk. With a full chunk 0 loaded and 10
      // bytes read, this gives kChunkSize - kChunkSize + 10 = 10.
      return reader.next_plaintext_offset - reader.buffer_len + reader.buffer_pos;
    case CHUNK_AES_SEEK_END:
      return reader.state.authentic_plaintext_len;
    default:
      return std::nullopt;
  }
}

}  // namespace

int chunk_aes_encrypt_writer_init(chunk_aes_encrypt_writer* writer, const uint8_t* key,
                                  chunk_aes_write_fn write, void* user) {
  uint8_t nonce[CHUNK_AES_NONCE_LEN];
  // Set before the nonce is drawn, so that a writer whose init fails refuses later writes.
  writer->failed = true;
  if (chunk_aes_generate_random_nonce(nonce) != 0) return -1;
  return chunk_aes_encrypt_writer_init_with_nonce(writer, key, nonce, write, user);
}

int chunk_aes_encrypt_writer_init_with_nonce(chunk_aes_encrypt_writer* writer, const uint8_t* key,
                                             const uint8_t* nonce, chunk_aes_write_fn write,
                                             void* user) {
  uint8_t prefix[kPrefixSize];
  writer->buffer_len = 0;
  // The prefix is sent at once, ahead of the chunks.
  writer->failed =
      chunk_aes_encrypt_state_init_with_nonce(&writer->state, key, nonce, prefix) != 0 ||
      !Sink{write, user}.WriteAll(prefix, kPrefixSize);
  return writer->failed ? -1 : 0;
}

int64_t chunk_aes_encrypt_writer_write(chunk_aes_encrypt_writer* writer, chunk_aes_write_fn write,
                                       void* user, const uint8_t* bytes, size_t len) {
  // The result is an int64_t, so a longer len could not be reported.
  if (len > INT64_MAX || writer->failed || writer->state.finalized) return -1;
  for (size_t done = 0; done < len;) {
    const size_t count = std::min(len - done, kChunkSize - writer->buffer_len);
    std::memcpy(writer->buffer + writer->buffer_len, bytes + done, count);
    writer->buffer_len = static_cast<uint16_t>(writer->buffer_len + count);
    done += count;
    // Flushing as soon as the buffer fills keeps buffer_len below kChunkSize between calls, which
    // finalize needs for its short last chunk.
    if (writer->buffer_len == kChunkSize && !FlushFullChunk(*writer, {write, user})) {
      // Part of the chunk may have gone out, so the stream cannot be continued.
      writer->failed = true;
      return -1;
    }
  }
  return static_cast<int64_t>(len);
}

int chunk_aes_encrypt_writer_finalize(chunk_aes_encrypt_writer* writer, chunk_aes_write_fn write,
                                      void* user) {
  if (writer->failed || writer->state.finalized) return -1;
  const size_t size = writer->buffer_len;
  // size may be 0: the final chunk is then a bare tag, which still has to be written to mark the
  // end.
  writer->failed = chunk_aes_encrypt_state_encrypt_final_chunk(&writer->state, writer->buffer, size,
                                                               writer->buffer + size) != 0 ||
                   !Sink{write, user}.WriteAll(writer->buffer, size + kTagSize);
  return writer->failed ? -1 : 0;
}

int chunk_aes_decrypt_reader_init(chunk_aes_decrypt_reader* reader, const uint8_t* key,
                                  chunk_aes_read_fn read, void* user) {
  reader->next_plaintext_offset = 0;
  reader->buffer_pos = reader->buffer_len = 0;
  uint8_t prefix[kPrefixSize];
  // A short prefix and a read error both differ from kPrefixSize and fail here.
  if (Source{read, user}.ReadUpTo(prefix, kPrefixSize) != kPrefixSize) return -1;
  return chunk_aes_decrypt_state_init(&reader->state, key, prefix);
}

int64_t chunk_aes_decrypt_reader_read(chunk_aes_decrypt_reader* reader, chunk_aes_read_fn read,
                                      void* user, uint8_t* buffer, size_t len) {
  if (len > INT64_MAX) return -1;
  size_t done = 0;
  while (done < len) {
    if (reader->buffer_pos == reader->buffer_len) {
      // Ends the loop with fewer bytes than asked, or 0 at the end. An empty final chunk takes two
      // passes: LoadChunk leaves an empty buffer, nothing is copied, and the next pass stops here.
      if (NoChunkFollows(*reader)) break;
      // Bytes copied earlier in this call are not reported; the caller gets -1.
      if (!LoadChunk(*reader, {read, user})) return -1;
    }
    const size_t count = std::min<size_t>(len - done, reader->buffer_len - reader->buffer_pos);
    std::memcpy(buffer + done, reader->buffer + reader->buffer_pos, count);
    reader->buffer_pos = static_cast<uint16_t>(reader->buffer_pos + count);
    done += count;
  }
  return static_cast<int64_t>(done);
}

int64_t chunk_aes_decrypt_reader_seek(chunk_aes_decrypt_reader* reader, chunk_aes_read_fn read,
                                      void* read_user, chunk_aes_seek_fn seek, void* seek_user,
                                      int64_t offset, int whence) {
  const Source source{read, read_user};
  const Seeker seeker{seek, seek_user};
  // Unless the final chunk has been opened already, this opens it, as targets are limited by the
  // authenticated length and not by the size of the input.
  if (!reader->state.final_seen && !LearnLength(*reader, source, seeker)) return -1;

  std::optional<uint64_t> wanted = SeekOrigin(*reader, whence);
  // Fails for a target before 0; one past the end is pulled back to the end below.
  if (!wanted || chunk_aes_uint64_add_int64(&*wanted, offset) != 0) return -1;
  const uint64_t target = std::min(*wanted, reader->state.authentic_plaintext_len);
  const size_t within_chunk = target % kChunkSize;

  if (!seeker.ToChunk(target / kChunkSize)) return -1;
  // Set before LoadChunk, which decrypts at this offset. For target 2 * kChunkSize + 7, chunk 2 is
  // loaded and reading goes on at byte 7 of it.
  reader->next_plaintext_offset = target - within_chunk;
  if (!LoadChunk(*reader, source) || reader->buffer_len < within_chunk) return -1;
  reader->buffer_pos = static_cast<uint16_t>(within_chunk);
  return static_cast<int64_t>(target);
}
