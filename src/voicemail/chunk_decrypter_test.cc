/*
 * Tests the decrypter's refusals and its arithmetic at the limits: malformed entries, the largest
 * length, a second ending and forged prefixes. Real ciphertexts are made with chunk_aes and cut at
 * byte 56, where the prefix ends and chunk 0 begins. Refusals are matched by code or message, to
 * tell one check from another.
 */
#include "voicemail/chunk_decrypter.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"

namespace orvane::voicemail {
namespace {

using test::ThrowsError;

TEST(ChunkDecrypterTest, RefusesAnEntryThatDescribesNoRecording) {
  // The first three have a sufficient length and fail on the key; the last two have a good key and
  // fail on the length, 71 being one byte short.
  const ManifestEntry entries[] = {
      {Bytes(), 72}, {Bytes(31), 72}, {Bytes(33), 72}, {Bytes(32), 0}, {Bytes(32), 71}};
  for (const ManifestEntry& entry : entries) {
    EXPECT_THAT([&] { ChunkDecrypter{entry}; },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailCiphertext));
  }
}

TEST(ChunkDecrypterTest, PositionsDoNotWrapUnderTheLargestLength) {
  const ChunkDecrypter decrypter({Bytes(32), UINT64_MAX});
  const CiphertextRange last = decrypter.rangeOfChunk(decrypter.finalChunkIndex());
  EXPECT_EQ(last.length, UINT64_MAX - last.offset);
  // Plaintext byte 16384 opens chunk 1, which lies at 56 + 16400 = 16456.
  EXPECT_EQ(decrypter.rangeCovering(16384, UINT64_MAX).length, UINT64_MAX - 16456);
  EXPECT_THAT([&] { decrypter.rangeOfChunk(decrypter.finalChunkIndex() + 1); },
              ThrowsError(ErrorCode::kGeneric, "past ciphertext length"));
}

TEST(ChunkDecrypterTest, ASenderCannotGiveARecordingTwoEndings) {
  const chunk_aes::Key key = chunk_aes::generate_key();
  // The same key and nonce make one stream, so the first prefix also opens the second recording's
  // chunk.
  const std::string first = chunk_aes::encrypt_with_nonce_for_testing(key, {}, std::string("yes"));
  const std::string second = chunk_aes::encrypt_with_nonce_for_testing(key, {}, std::string("no"));
  ChunkDecrypter decrypter({ToBytes(key), first.size()});
  decrypter.initializeWithPrefix(first.substr(0, 56));

  EXPECT_EQ(decrypter.decryptChunk(0, first.substr(56)).plaintext, "yes");
  // This chunk authenticates; what gives it away is its length of 2 against the recorded 3.
  EXPECT_THAT([&] { decrypter.decryptChunk(0, second.substr(56)); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailChunk, "length changed"));
  EXPECT_EQ(decrypter.authenticPlaintextLength(), 3);
}

// The host's store is not trusted with a recording's bytes: whatever it serves in place of the
// prefix that the manifest's key made is refused there, before a chunk is read.
TEST(ChunkDecrypterTest, RefusesAPrefixThatTheRecordingsKeyDidNotMake) {
  const chunk_aes::Key key = chunk_aes::generate_key();
  const std::string own = chunk_aes::encrypt(key, std::string("mine")).substr(0, 56);
  const std::string foreign =
      chunk_aes::encrypt(chunk_aes::generate_key(), std::string("yours")).substr(0, 56);
  std::string changed_nonce = own;
  changed_nonce[3] ^= 1;
  // The first three have the right size and fail against the key; the cut one fails earlier, on
  // its size.
  const struct {
    const char* what;
    std::string prefix;
    ExtCode code;
  } lies[] = {
      {"another voicemail's", foreign, ExtCode::kVoicemailStreamPrefix},
      {"a changed nonce byte", changed_nonce, ExtCode::kVoicemailStreamPrefix},
      {"spliced", own.substr(0, 24) + foreign.substr(24), ExtCode::kVoicemailStreamPrefix},
      {"cut", own.substr(0, 55), ExtCode::kVoicemailRead},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.what);
    ChunkDecrypter decrypter({ToBytes(key), 56 + 4 + 16});
    EXPECT_THAT([&] { decrypter.initializeWithPrefix(lie.prefix); },
                ThrowsError(ErrorCode::kGeneric, lie.code));
    EXPECT_FALSE(decrypter.hasPrefix());
  }
  // The same key and length accept the genuine prefix, so the refusals above were due to the
  // prefixes.
  ChunkDecrypter decrypter({ToBytes(key), 56 + 4 + 16});
  decrypter.initializeWithPrefix(own);
  EXPECT_TRUE(decrypter.hasPrefix());
}

}  // namespace
}  // namespace orvane::voicemail
