/*
 * Wraps the C calls for strings and stream buffers, turning each failed status into an exception.
 * The writer gathers plaintext in its chunk buffer, seals it there when full and hands it to the
 * sink; finalize() seals what is left as the final chunk. The reader works the other way:
 * underflow() fetches a sealed chunk, decrypts it in place and exposes only its plaintext. Seeking
 * first authenticates the length, then reloads the chunk that holds the target.
 */
#include "crypto/chunk_stream.h"

#include "crypto/chunk_layout.h"

namespace chunk_aes {
namespace {

using orvane::ByteView;

void Expect(bool condition, const char* message) {
  if (!condition) throw error(message);
}

uint8_t* AsBytes(char* characters) { return reinterpret_cast<uint8_t*>(characters); }
char* AsChars(uint8_t* bytes) { return reinterpret_cast<char*>(bytes); }

// Stream buffers report failure as a negative count, which would become a huge size if converted
// unchecked.
uint64_t NonNegative(std::streamoff count) {
  Expect(count >= 0, "negative overflow");
  return static_cast<uint64_t>(count);
}

// A partial write counts as failure, since the sink then holds a torn chunk.
bool Put(std::streambuf& sink, uint8_t* bytes, size_t size) {
  return NonNegative(sink.sputn(AsChars(bytes), static_cast<std::streamsize>(size))) == size;
}

// A short count is returned rather than thrown: the constructor rejects it for the prefix, while
// readChunk needs it to recognise the final chunk.
size_t Get(std::streambuf& source, orvane::MutableByteView out) {
  return NonNegative(source.sgetn(AsChars(out.data()), std::ssize(out)));
}

Nonce RandomNonce() {
  Nonce nonce;
  Expect(chunk_aes_generate_random_nonce(nonce.data()) == 0, "random nonce generation failed");
  return nonce;
}

std::string EncryptWithNonce(const Key& key, const Nonce& nonce, ByteView plaintext) {
  uint64_t size = 0;
  // Ten bytes of plaintext need 82: the 56-byte prefix, the ten bytes and a 16-byte tag.
  Expect(chunk_aes_ciphertext_len(plaintext.size(), &size) == 0, "overflow");
  std::string ciphertext(size, '\0');
  Expect(chunk_aes_encrypt_with_nonce(key.data(), nonce.data(), plaintext.data(), plaintext.size(),
                                      AsBytes(ciphertext.data())) == 0,
         "encryption failed");
  return ciphertext;
}

}  // namespace

Key generate_key() {
  Key key;
  Expect(chunk_aes_generate_key(key.data()) == 0, "key generation failed");
  return key;
}

std::string encrypt(const Key& key, ByteView plaintext) {
  return EncryptWithNonce(key, RandomNonce(), plaintext);
}

std::string encrypt_with_nonce_for_testing(const Key& key, const Nonce& nonce, ByteView plaintext) {
  return EncryptWithNonce(key, nonce, plaintext);
}

std::string decrypt(const Key& key, ByteView ciphertext) {
  uint64_t size = 0;
  // Rejects lengths that no encryption yields, such as 71, before anything is allocated.
  Expect(chunk_aes_plaintext_len(ciphertext.size(), &size) == 0, "invalid ciphertext length");
  std::string plaintext(size, '\0');
  Expect(chunk_aes_decrypt(key.data(), ciphertext.data(), ciphertext.size(),
                           AsBytes(plaintext.data())) == 0,
         "Decryption failed.");
  return plaintext;
}

EncryptWriter::EncryptWriter(const Key& key, std::streambuf& sink)
    : EncryptWriter(key, RandomNonce(), sink) {}

EncryptWriter::EncryptWriter(const Key& key, const Nonce& nonce, std::streambuf& sink)
    : sink_(sink) {
  uint8_t prefix[kPrefixSize];
  Expect(chunk_aes_encrypt_state_init_with_nonce(&state_, key.data(), nonce.data(), prefix) == 0,
         "failed to generate random nonce");
  // The prefix goes out at once, so the sink must be ready to take bytes during construction.
  Expect(Put(sink_, prefix, kPrefixSize), "failed to write prefix");
  // The put area ends kTagSize bytes before the buffer does, which leaves room for the tag behind
  // a full chunk.
  setp(AsChars(chunk_.data()), AsChars(chunk_.data()) + kChunkSize);
}

std::unique_ptr<EncryptWriter> EncryptWriter::make_with_nonce_for_testing(const Key& key,
                                                                          const Nonce& nonce,
                                                                          std::streambuf& sink) {
  return std::make_unique<EncryptWriter>(key, nonce, sink);
}

// Plaintext still in the put area is dropped here, not written.
EncryptWriter::~EncryptWriter() { orvane::Wipe(state_.stream_key); }

size_t EncryptWriter::finalize() {
  // A full buffer must leave as a non-final chunk, because readers tell the final chunk by its
  // being short. After exactly 16384 bytes the final chunk is therefore empty and 16 is returned.
  if (pptr() == epptr()) overflow(traits_type::eof());
  beginWrite();
  // Must be taken before the put area is removed, or the size would be lost.
  const auto size = static_cast<size_t>(pptr() - pbase());
  // Without a put area, every later byte reaches overflow and is refused there.
  setp(nullptr, nullptr);
  // The tag lands directly behind the ciphertext, so one write sends both.
  Expect(chunk_aes_encrypt_state_encrypt_final_chunk(&state_, chunk_.data(), size,
                                                     chunk_.data() + size) == 0,
         "encryption failed");
  emit(size + kTagSize);
  failed_ = false;
  return size + kTagSize;
}

int EncryptWriter::sync() { return sink_.pubsync(); }

// Runs when a byte finds the put area full, and from finalize() with eof to flush a full chunk
// without adding a byte.
EncryptWriter::int_type EncryptWriter::overflow(int_type c) {
  beginWrite();
  if (pptr() == epptr()) {
    Expect(chunk_aes_encrypt_state_encrypt_next_chunk(&state_, chunk_.data(),
                                                      chunk_.data() + kChunkSize) == 0,
           "encryption failed");
    emit(kSealedChunkSize);
    // Same bounds as before; the call only moves the write position back to the start.
    setp(pbase(), epptr());
  }
  // There is room again by now, so sputc stores the byte without coming back here.
  if (c != traits_type::eof()) sputc(traits_type::to_char_type(c));
  failed_ = false;
  // Any value but eof means success, also when no byte was passed.
  return 0;
}

// The flag is cleared only when an operation reaches its end, so any exception leaves it set.
void EncryptWriter::beginWrite() {
  Expect(!failed_, "previous write failed");
  failed_ = true;
}

void EncryptWriter::emit(size_t size) {
  Expect(Put(sink_, chunk_.data(), size), "chunk write failed");
}

// A wrong key is noticed here, before any chunk is read. The source is left at the first chunk,
// which is loaded by the first read.
DecryptReader::DecryptReader(const Key& key, std::streambuf& source) : source_(source) {
  uint8_t prefix[kPrefixSize];
  Expect(Get(source_, prefix) == kPrefixSize, "failed to read prefix");
  Expect(chunk_aes_decrypt_state_init(&state_, key.data(), prefix) == 0, "bad key commitment");
}

DecryptReader::~DecryptReader() { orvane::Wipe(state_.stream_key); }

uint64_t DecryptReader::get_authentic_plaintext_len() {
  // Once the final chunk has been opened the length is settled, and the source need not be moved.
  if (const auto length = knownLength()) return *length;

  const std::streamoff end = source_.pubseekoff(0, std::ios_base::end, std::ios_base::in);
  Expect(end >= 0, "seek failed");
  Expect(end >= std::streamoff{kPrefixSize}, "truncated");
  // A source of 32879 bytes gives (32879 - 56) / 16400 = 2, so the final chunk should open at
  // offset 32768. That it does so is what proves the length; the source's size alone proves
  // nothing.
  const uint64_t index = FinalChunkIndex(static_cast<uint64_t>(end));
  seekSourceToChunk(index);
  // Read aside, so that the loaded chunk stays.
  Chunk final_chunk;
  readChunk(index * kChunkSize, final_chunk);
  // If the source has changed and a full-sized chunk was read here, it was opened as non-final and
  // the length is still unknown.
  Expect(knownLength().has_value(), "inconsistent reads");
  // Puts the source back behind the loaded chunk, where underflow() expects it. The final chunk
  // was not loaded before, so end_offset_ is a whole number of chunks.
  seekSourceToChunk(end_offset_ / kChunkSize);
  return *knownLength();  // NOLINT(bugprone-unchecked-optional-access): Expect throws
}

DecryptReader::pos_type DecryptReader::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
  const pos_type invalid(off_type{-1});
  if ((which & std::ios_base::in) == 0) return invalid;
  const uint64_t length = get_authentic_plaintext_len();

  uint64_t target = 0;
  if (direction == std::ios_base::end) {
    target = length;
  } else if (direction == std::ios_base::cur) {
    // With end_offset_ at 32768 and 12668 bytes unread, the position is 20100.
    target = end_offset_ - static_cast<uint64_t>(egptr() - gptr());
  } else {
    Expect(direction == std::ios_base::beg, "invalid seek direction");
    // A negative absolute position is merely refused, whereas a relative seek to before the start
    // throws below.
    if (offset < 0) return invalid;
  }
  Expect(chunk_aes_uint64_add_int64(&target, offset) == 0, "overflow");
  target = std::min(target, length);
  moveTo(target);
  return static_cast<off_type>(target);
}

DecryptReader::pos_type DecryptReader::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(position, std::ios_base::beg, which);
}

DecryptReader::int_type DecryptReader::underflow() {
  // While the length is unknown this comparison holds, so the end is never assumed: a source that
  // stops early makes readChunk throw.
  if (gptr() == egptr() && knownLength() != end_offset_) {
    // Should the chunk prove false, none of it must be within reach of sungetc.
    setReadable(0, 0);
    const size_t size = readChunk(end_offset_, chunk_);
    setReadable(0, size);
    // Advanced only after the chunk has been authenticated.
    end_offset_ += size;
  }
  // to_int_type keeps a 0xff byte from looking like eof.
  return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::optional<uint64_t> DecryptReader::knownLength() const {
  uint64_t length = 0;
  if (chunk_aes_decrypt_state_authentic_plaintext_len(&state_, &length) != 0) return std::nullopt;
  return length;
}

// Needs the source to stand at the chunk for `plaintext_offset`. Decrypts inside `chunk` and
// returns the plaintext size, which is 0 for an empty final chunk.
size_t DecryptReader::readChunk(uint64_t plaintext_offset, Chunk& chunk) {
  const size_t size = Get(source_, chunk);
  Expect(size >= kTagSize, "truncated");
  Expect(OpenSealedChunk(state_, plaintext_offset, chunk.data(), size), "Decryption failed.");
  return size - kTagSize;
}

void DecryptReader::seekSourceToChunk(uint64_t index) {
  const int64_t position = ChunkPosition(index);
  Expect(position >= 0, "overflow");
  const std::streamoff reached =
      source_.pubseekoff(position, std::ios_base::beg, std::ios_base::in);
  Expect(NonNegative(reached) == static_cast<uint64_t>(position), "seek failed");
}

// For 20100 this loads chunk 1 and stops 3716 bytes into it. `target` must not exceed the
// authenticated length.
void DecryptReader::moveTo(uint64_t target) {
  const size_t within_chunk = target % kChunkSize;
  seekSourceToChunk(target / kChunkSize);
  // Set to the start of the wanted chunk, so that underflow() takes it for the next one. The get
  // area must be empty as well, or underflow() would load nothing.
  end_offset_ = target - within_chunk;
  setReadable(0, 0);
  underflow();
  const auto loaded = static_cast<size_t>(egptr() - eback());
  Expect(loaded >= within_chunk, "inconsistent reads");
  setReadable(within_chunk, loaded);
}

void DecryptReader::setReadable(size_t position, size_t size) {
  char* start = AsChars(chunk_.data());
  setg(start, start + position, start + size);
}

}  // namespace chunk_aes
