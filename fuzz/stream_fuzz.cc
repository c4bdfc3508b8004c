// Chunked streams, through each of their three readers.

#include <sstream>

#include "crypto/chunk_stream.h"
#include "fuzz/target.h"
#include "testing/voicemail/recording.h"

namespace orvane::test {
namespace {

constexpr size_t kChunk = CHUNK_AES_CHUNK_LEN;
// No audio, less than a chunk, exactly one chunk, and two chunks with a remainder.
constexpr size_t kLengths[] = {0, 100, kChunk, 2 * kChunk + 100};

// At the end of the source sgetn gives a short count and then 0, so this callback does not report
// a failure.
int64_t ReadFrom(void* source, uint8_t* buffer, size_t size) {
  return static_cast<std::stringbuf*>(source)->sgetn(reinterpret_cast<char*>(buffer),
                                                     static_cast<std::streamsize>(size));
}

int64_t SeekIn(void* source, int64_t offset, int whence) {
  return static_cast<std::stringbuf*>(source)->pubseekoff(
      offset, whence == CHUNK_AES_SEEK_END ? std::ios::end : std::ios::beg, std::ios::in);
}

// Every stream holds a beginning of the same audio. The variant says where reading starts.
class ChunkedStreams : public FuzzTarget {
 public:
  // Keeps the exact bytes of each stream, so that Run can tell a genuine input from a changed one
  // by looking it up.
  ChunkedStreams() {
    for (const size_t length : kLengths) {
      genuine_.insert(chunk_aes::encrypt(key_, audio_.substr(0, length)));
    }
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (const std::string& stream : genuine_) {
      for (const uint8_t variant : {0, 100, 255}) seeds.push_back({variant, stream});
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const bool whole = Accepts([&] { chunk_aes::decrypt(key_, input.data); });
    // This holds both ways: a genuine stream must decrypt, and one that differs in a single byte
    // must not.
    Expect(whole == genuine_.contains(input.data), "only a genuine stream decrypts");

    // Reaches from 0 to 255 * 200 = 51000, past the end of the shorter streams. Even there a
    // genuine stream must be readable to its end.
    const int64_t start = int64_t{input.variant} * 200;
    for (const bool reached_end : {readBuffered(input.data, start), readInC(input.data, start)}) {
      Expect(reached_end || !whole, "a genuine stream can be read from anywhere");
      // From 0 a reader sees the whole stream and must notice any damage. From further on it may
      // reach the end, as the damage can lie before the start; what it delivers is still checked.
      Expect(!reached_end || whole || start > 0, "a damaged stream has no end");
    }
    return whole;
  }

 private:
  // The streams all begin where audio_ begins, so a position alone says which bytes are right,
  // whichever stream was damaged.
  void expectAudioAt(int64_t position, std::string_view bytes) const {
    Expect(position >= 0 && audio_.compare(position, bytes.size(), bytes) == 0,
           "only authentic bytes are delivered");
  }

  bool readBuffered(const std::string& stream, int64_t start) const {
    return Accepts([&] {
      std::stringbuf source(stream);
      chunk_aes::DecryptReader reader(key_, source);
      // From 0 the reader is used without a seek, so plain reading from the beginning is covered
      // too.
      int64_t position = start == 0 ? 0 : std::streamoff(reader.pubseekpos(start));
      std::string piece(kPiece, '\0');
      for (int64_t size = 0; (size = reader.sgetn(piece.data(), kPiece)) > 0; position += size) {
        expectAudioAt(position, piece.substr(0, size));
      }
      Expect(reader.get_authentic_plaintext_len() == static_cast<uint64_t>(position),
             "reading ends at the authentic length");
    });
  }

  bool readInC(const std::string& stream, int64_t start) const {
    std::stringbuf source(stream);
    chunk_aes_decrypt_reader reader;
    if (chunk_aes_decrypt_reader_init(&reader, key_.data(), ReadFrom, &source) != 0) return false;
    int64_t position = chunk_aes_decrypt_reader_seek(&reader, ReadFrom, &source, SeekIn, &source,
                                                     start, CHUNK_AES_SEEK_SET);
    if (position < 0) return false;

    Bytes piece(kPiece);
    // The first value of size only lets the loop begin; a short read ends it. 10100 bytes come as
    // 5000, 5000 and 100, while 10000 need a last read of 0. A negative size must return before it
    // is used as a length.
    for (int64_t size = kPiece; size == kPiece; position += size) {
      size = chunk_aes_decrypt_reader_read(&reader, ReadFrom, &source, piece.data(), kPiece);
      if (size < 0) return false;
      expectAudioAt(position, ToStringView(piece).substr(0, size));
    }
    return true;
  }

  static constexpr int64_t kPiece = 5000;

  const chunk_aes::Key key_ = chunk_aes::generate_key();
  const std::string audio_ = Audio(3 * kChunk);
  std::set<std::string> genuine_;
};

const bool kRegistered = RegisterTarget<ChunkedStreams>("chunked_streams");

}  // namespace
}  // namespace orvane::test
