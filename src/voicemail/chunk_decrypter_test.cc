#include "voicemail/chunk_decrypter.h"

#include <gmock/gmock.h>

#include "testing/runtime/errors.h"

namespace orvane::voicemail {
namespace {

using test::ThrowsError;

TEST(ChunkDecrypterTest, RefusesAnEntryThatDescribesNoRecording) {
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
  EXPECT_EQ(decrypter.rangeCovering(16384, UINT64_MAX).length, UINT64_MAX - 16456);
  EXPECT_THAT([&] { decrypter.rangeOfChunk(decrypter.finalChunkIndex() + 1); },
              ThrowsError(ErrorCode::kGeneric, "past ciphertext length"));
}

TEST(ChunkDecrypterTest, ASenderCannotGiveARecordingTwoEndings) {
  const chunk_aes::Key key = chunk_aes::generate_key();
  const std::string first = chunk_aes::encrypt_with_nonce_for_testing(key, {}, std::string("yes"));
  const std::string second = chunk_aes::encrypt_with_nonce_for_testing(key, {}, std::string("no"));
  ChunkDecrypter decrypter({ToBytes(key), first.size()});
  decrypter.initializeWithPrefix(first.substr(0, 56));

  EXPECT_EQ(decrypter.decryptChunk(0, first.substr(56)).plaintext, "yes");
  EXPECT_THAT([&] { decrypter.decryptChunk(0, second.substr(56)); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kVoicemailChunk, "length changed"));
  EXPECT_EQ(decrypter.authenticPlaintextLength(), 3);
}

}  // namespace
}  // namespace orvane::voicemail
