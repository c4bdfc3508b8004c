// The three ways to make and read a stream, held against each other: whole buffers, the C++ stream
// buffers, and the C writer and reader.

#include "crypto/chunk_stream.h"

#include <sstream>

#include "crypto/chunk_layout.h"
#include "crypto/sha256.h"
#include "testing/support/crypto_testing.h"

namespace chunk_aes {
namespace {

using orvane::Bytes;
using orvane::ByteView;
using std::ios;

// Divides neither a chunk nor a sealed chunk.
constexpr size_t kPiece = 5000;

std::string Failure(auto call) { return orvane::test::ThrownText<error>(call); }

// The period of 251 does not divide the chunk size, so neighbouring chunks differ: the second
// starts with 69, not 0. Swapped or repeated chunks would show.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

// Returns fewer than `size` bytes when the source ends first, so the default reads any stream of
// these tests to its end.
std::string Read(std::streambuf& source, size_t size = 1 << 20) {
  std::string text(size, '\0');
  text.resize(source.sgetn(text.data(), static_cast<std::streamsize>(size)));
  return text;
}

// Callbacks over a std::streambuf, which move little at a time.
int64_t WriteSome(void* user, const uint8_t* bytes, size_t size) {
  // Taking at most 5000 bytes makes partial writes the normal case: a sealed chunk of 16400 needs
  // at least four calls.
  return static_cast<std::streambuf*>(user)->sputn(
      reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(std::min(size, kPiece)));
}
int64_t ReadSome(void* user, uint8_t* buffer, size_t size) {
  return static_cast<std::streambuf*>(user)->sgetn(
      reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(std::min(size, kPiece)));
}
int64_t Seek(void* user, int64_t offset, int whence) {
  // Only the end is told apart; any other `whence` counts from the beginning.
  return static_cast<std::streambuf*>(user)->pubseekoff(
      offset, whence == CHUNK_AES_SEEK_END ? ios::end : ios::beg, ios::in);
}

// The C reader behind the interface of the C++ one.
class CReader : public std::streambuf {
 public:
  // Failures become the same exception type as in DecryptReader, so the tests can treat both
  // readers alike.
  CReader(const Key& key, std::streambuf& source) : source_(&source) {
    if (chunk_aes_decrypt_reader_init(&reader_, key.data(), ReadSome, source_) != 0)
      throw error("C");
  }

 private:
  // There is no get area and no underflow(), so this reader delivers bytes through sgetn only, not
  // one by one through sgetc.
  std::streamsize xsgetn(char* out, std::streamsize size) override {
    const int64_t count = chunk_aes_decrypt_reader_read(&reader_, ReadSome, source_,
                                                        reinterpret_cast<uint8_t*>(out), size);
    if (count < 0) throw error("C");
    return count;
  }

  pos_type seekoff(off_type offset, ios::seekdir from, ios::openmode) override {
    const int whence = from == ios::beg   ? CHUNK_AES_SEEK_SET
                       : from == ios::cur ? CHUNK_AES_SEEK_CUR
                                          : CHUNK_AES_SEEK_END;
    // A result of -1 passes through unchanged and is also how a stream buffer reports a failed
    // seek.
    return chunk_aes_decrypt_reader_seek(&reader_, ReadSome, source_, Seek, source_, offset,
                                         whence);
  }

  std::streambuf* source_;
  chunk_aes_decrypt_reader reader_;
};

// Takes a prefix and a little more.
struct SmallSink : std::streambuf {
  // With no overflow() the sink accepts 100 bytes in all: the 56-byte prefix fits, then only 44
  // bytes of the first sealed chunk.
  SmallSink() { setp(space, std::end(space)); }
  char space[100];
};

// Holds one fixed nonce, so that the different writers must produce identical bytes for the same
// plaintext.
class StreamTest : public orvane::test::FormatTest {
 protected:
  std::string WriteInCpp(std::string_view plaintext) const {
    std::stringbuf sink;
    EncryptWriter writer(key(), nonce_, sink);
    writer.sputn(plaintext.data(), static_cast<std::streamsize>(plaintext.size()));
    // For a multiple of the chunk size this is just the tag, as the last full chunk has gone out
    // before the empty final one.
    EXPECT_EQ(writer.finalize(), plaintext.size() % kChunkSize + kTagSize);
    return sink.str();
  }

  std::string WriteInC(ByteView plaintext) const {
    std::stringbuf sink;
    chunk_aes_encrypt_writer writer;
    chunk_aes_encrypt_writer_init_with_nonce(&writer, key().data(), nonce_.data(), WriteSome,
                                             &sink);
    // The pieces do not line up with chunks: the fourth covers bytes 15000 to 19999 and so crosses
    // the boundary at 16384.
    for (size_t done = 0; done < plaintext.size(); done += kPiece) {
      const auto size = static_cast<int64_t>(std::min(kPiece, plaintext.size() - done));
      EXPECT_EQ(chunk_aes_encrypt_writer_write(&writer, WriteSome, &sink, &plaintext[done], size),
                size);
    }
    EXPECT_EQ(chunk_aes_encrypt_writer_finalize(&writer, WriteSome, &sink), 0);
    return sink.str();
  }

  template <typename Reader>
  std::string ReadWith(const std::string& ciphertext) const {
    std::stringbuf source(ciphertext);
    Reader reader(key(), source);
    return Read(reader);
  }

  // Expects `length` to be at least two chunks, since the fixed positions below reach past 20000.
  template <typename Reader>
  void CheckSeeking(int64_t length) const {
    const std::string plaintext = Pattern(length);
    std::stringbuf source(encrypt(key(), plaintext));
    Reader reader(key(), source);
    EXPECT_EQ(Read(reader, 100), plaintext.substr(0, 100));
    // The refused seek must not move the reader; the next read carries on at 100 and crosses into
    // the second chunk.
    EXPECT_EQ(reader.pubseekoff(-1, ios::beg), -1);
    EXPECT_EQ(Read(reader, 20000), plaintext.substr(100, 20000));

    // Each seek starts where the ten-byte read after the previous one stopped. Reading from 16380
    // ends at 16390, so -6 lands exactly on the boundary at 16384. Near the end a read returns
    // fewer bytes: three from length - 3, none from length. The huge offset is cut down to the
    // length.
    const std::tuple<int64_t, ios::seekdir, int64_t> seeks[] = {
        {0, ios::cur, 20100},  {16380, ios::beg, 16380},   {-6, ios::cur, 16384},
        {0, ios::end, length}, {-3, ios::end, length - 3}, {INT64_MAX, ios::cur, length},
        {0, ios::beg, 0}};
    for (const auto& [offset, from, position] : seeks) {
      EXPECT_EQ(reader.pubseekoff(offset, from), position);
      EXPECT_EQ(Read(reader, 10), plaintext.substr(position, 10));
    }
    // The last seek went to 0 and ten bytes were read since.
    EXPECT_EQ(Read(reader), plaintext.substr(10));
  }

  const Key& key() const { return key_.bytes(); }

  const Nonce nonce_ = orvane::ToArray<24>(Answer("stream_nonce"));
};

TEST_F(StreamTest, KnownAnswers) {
  // With an empty list the loop would check nothing and the test would still pass.
  ASSERT_FALSE(answers_["streams"].empty());
  for (const Json::Value& known : answers_["streams"]) {
    SCOPED_TRACE(known["length"].asString());
    const std::string plaintext = Pattern(known["length"].asUInt());
    const std::string ciphertext = encrypt_with_nonce_for_testing(key(), nonce_, plaintext);
    // Ties the format to a recorded hash; the comparisons below only show that the implementations
    // agree with each other.
    EXPECT_EQ(orvane::ToBytes(orvane::wexabox::sha256::sha256(ciphertext)),
              orvane::test::Unhex(known["ciphertext_sha256"]));
    EXPECT_EQ(WriteInCpp(plaintext), ciphertext);
    EXPECT_EQ(WriteInC(plaintext), ciphertext);
    EXPECT_EQ(decrypt(key(), ciphertext), plaintext);
    EXPECT_EQ(ReadWith<DecryptReader>(ciphertext), plaintext);
    EXPECT_EQ(ReadWith<CReader>(ciphertext), plaintext);
    // Each call draws its own nonce, so even equal or empty plaintexts give different streams.
    EXPECT_NE(encrypt(key(), plaintext), encrypt(key(), plaintext));
  }
}

TEST_F(StreamTest, ReadersSeekAcrossChunks) {
  // The first length ends in an empty final chunk, the second in one of 7 bytes.
  for (const int64_t length : {int64_t{2 * kChunkSize}, int64_t{2 * kChunkSize + 7}}) {
    CheckSeeking<DecryptReader>(length);
    CheckSeeking<CReader>(length);
  }
}

TEST_F(StreamTest, NoDamagedStreamIsReadToItsEnd) {
  const std::string whole = encrypt(key(), Pattern(2 * kChunkSize + 7));
  const std::string prefix = whole.substr(0, kPrefixSize);
  // For the last chunk substr stops at the end of the stream and returns 23 bytes, 7 and a tag.
  const auto chunk = [&](int i) { return whole.substr(ChunkPosition(i), kSealedChunkSize); };
  const char* const bad_length = "invalid ciphertext length";
  const char* const forged = "Decryption failed.";
  // Each case gives a stream, then the messages of decrypt and of DecryptReader. They differ where
  // decrypt can reject the total length up front, while the reader notices only on arriving at the
  // gap. With chunk 1 left out, the final chunk stands at offset 16384 instead of 32768 and fails
  // to open.
  const std::tuple<std::string, const char*, const char*> cases[] = {
      {whole.substr(0, 55), bad_length, "failed to read prefix"},
      {prefix, bad_length, "truncated"},
      {prefix + chunk(0) + chunk(1), bad_length, "truncated"},
      {whole.substr(0, whole.size() - 1), forged, forged},
      {whole + "x", forged, forged},
      {prefix + chunk(1) + chunk(0) + chunk(2), forged, forged},
      {prefix + chunk(0) + chunk(2), forged, forged},
      {encrypt(generate_key(), "text"), forged, "bad key commitment"},
  };
  for (const auto& [stream, from_decrypt, from_reader] : cases) {
    EXPECT_EQ(Failure([&] { decrypt(key(), stream); }), from_decrypt);
    EXPECT_EQ(Failure([&] { ReadWith<DecryptReader>(stream); }), from_reader);
    // CReader throws one text for everything, so only the type is checked.
    EXPECT_THROW(ReadWith<CReader>(stream), error);
  }
}

TEST_F(StreamTest, AskingForTheLengthAuthenticatesItAndKeepsThePosition) {
  // As a plain char 0xff equals -1, the value of eof, so a careless underflow() would end the
  // stream at its first byte.
  const std::string plaintext = std::string(1, '\xff') + Pattern(3 * kChunkSize);
  const std::string ciphertext = encrypt(key(), plaintext);
  // Covers a reader with no chunk loaded, one in the middle of a chunk, and one that has used up
  // its chunk without loading the next.
  for (size_t position : {size_t{0}, size_t{100}, kChunkSize}) {
    std::stringbuf source(ciphertext);
    DecryptReader reader(key(), source);
    Read(reader, position);
    EXPECT_EQ(reader.get_authentic_plaintext_len(), plaintext.size());
    EXPECT_EQ(Read(reader), plaintext.substr(position));
    // Far below zero even from the end, which throws instead of returning -1.
    EXPECT_EQ(Failure([&] { reader.pubseekoff(INT64_MIN, ios::end); }), "overflow");
  }
  // Three whole chunks without a final one: the length points to chunk 3, where nothing is left to
  // read.
  std::stringbuf cut(ciphertext.substr(0, ChunkPosition(3)));
  EXPECT_EQ(Failure([&] { DecryptReader(key(), cut).get_authentic_plaintext_len(); }), "truncated");
}

TEST_F(StreamTest, WritersTakeNothingAfterTheEndOrAFailure) {
  const std::string text = Pattern(kChunkSize + 1);
  std::stringbuf sink;
  EncryptWriter finalized(key(), sink);
  finalized.finalize();
  // The put area is gone, so the byte goes to overflow(), where the finished state refuses another
  // chunk.
  EXPECT_EQ(Failure([&] { finalized.sputc('x'); }), "encryption failed");

  SmallSink small;
  EncryptWriter failed(key(), small);
  // The first 16384 bytes only fill the buffer; the one after them forces the chunk out into a
  // sink that is too small.
  EXPECT_EQ(Failure([&] { failed.sputn(text.data(), text.size()); }), "chunk write failed");
  EXPECT_EQ(Failure([&] { failed.finalize(); }), "previous write failed");

  chunk_aes_encrypt_writer writer;
  const uint8_t* bytes = ByteView(text).data();
  ASSERT_EQ(chunk_aes_encrypt_writer_init(&writer, key().data(), WriteSome, &sink), 0);
  EXPECT_EQ(chunk_aes_encrypt_writer_finalize(&writer, WriteSome, &sink), 0);
  EXPECT_EQ(chunk_aes_encrypt_writer_write(&writer, WriteSome, &sink, bytes, 1), -1);
  ASSERT_EQ(chunk_aes_encrypt_writer_init(&writer, key().data(), WriteSome, &sink), 0);
  // `small` still holds what the C++ writer put there, so it has no room left.
  EXPECT_EQ(chunk_aes_encrypt_writer_write(&writer, WriteSome, &small, bytes, text.size()), -1);
  // The sink given here would accept the bytes; it is the writer that remembers the failure.
  EXPECT_EQ(chunk_aes_encrypt_writer_finalize(&writer, WriteSome, &sink), -1);
}

}  // namespace
}  // namespace chunk_aes
