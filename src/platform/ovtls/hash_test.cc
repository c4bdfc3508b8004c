/*
 * Checks the hashes against known answers, and the hasher's states against its rule that a closed
 * hasher refuses every call. The same message is hashed in one call, in two writes and in many,
 * since the result may depend only on the bytes and not on how they were divided. The other tests
 * close a hasher by finalizing it, moving from it or giving it a bad output, and then call it
 * again.
 */
#include "platform/ovtls/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/vectors.h"

namespace ovtls {
namespace {

using orvane::ToBytes;
using orvane::test::Unhex;
using enum HashAlgorithm;

// One row of the table below; `digest` is in hexadecimal.
struct KnownAnswer {
  HashAlgorithm algorithm;
  std::string message;
  const char* digest;
};

// The published answers for "abc", the 448-bit message and a million "a"s.
const KnownAnswer kAnswers[] = {
    {kSha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kSha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {kSha256, std::string(1'000'000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {kSha3_256, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {kSha3_256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
    {kSha3_256, std::string(1'000'000, 'a'),
     "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
};

// Written whole, in two parts split anywhere, and in uneven pieces that straddle the blocks.
TEST(Hasher, GivesTheKnownAnswerHoweverTheMessageIsWritten) {
  for (const auto& [algorithm, message, digest] : kAnswers) {
    const ByteView bytes(message);
    // Cut to 64 characters, or a failure would print the million-byte message.
    SCOPED_TRACE(message.substr(0, 64));
    EXPECT_EQ(ToBytes(*Hash(bytes, algorithm)), Unhex(digest));

    // Short messages are split at every position, both ends included: "abc" at 0, 1, 2 and 3. The
    // million bytes get only split 0, an empty write followed by the whole.
    const size_t splits = bytes.size() < 100 ? bytes.size() : 0;
    for (size_t split = 0; split <= splits; ++split) {
      Hasher hasher(algorithm);
      ASSERT_TRUE(hasher.Write(bytes.first(split)));
      ASSERT_TRUE(hasher.Write(bytes.subspan(split)));
      EXPECT_EQ(ToBytes(*hasher.Finalize()), Unhex(digest)) << split;
    }

    Hasher pieces(algorithm);
    // 997 is a multiple of neither block size, 64 bytes for SHA-256 and 136 for SHA3-256, so
    // pieces end at shifting places within a block. The million bytes make 1,003 full pieces and a
    // last one of 9; the short messages fit in one.
    for (size_t at = 0; at < bytes.size(); at += 997) {
      ASSERT_TRUE(pieces.Write(bytes.subspan(at, std::min<size_t>(997, bytes.size() - at))));
    }
    EXPECT_EQ(ToBytes(*pieces.Finalize()), Unhex(digest));
  }
}

TEST(Hasher, FailsAfterFinalizeAndWhenMovedFrom) {
  for (const HashAlgorithm algorithm : {kSha256, kSha3_256}) {
    Hasher first(algorithm);
    ASSERT_TRUE(first.Write(ByteView("a")));
    // The "a" already written must move along with the state.
    Hasher second(std::move(first));
    // What is left of a hasher that was moved from refuses every call.
    EXPECT_FALSE(first.Write(ByteView("b")));  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(first.Finalize());
    ASSERT_TRUE(second.Write(ByteView("bc")));

    Hasher third(algorithm);
    // Assigning over an open hasher discards its own state and continues the one moved in, so the
    // digest below covers "a" and "bc".
    third = std::move(second);
    EXPECT_FALSE(second.Finalize());  // NOLINT(bugprone-use-after-move)
    const Result<orvane::Hash32> digest = third.Finalize();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *Hash(ByteView("abc"), algorithm));

    EXPECT_FALSE(third.Write(ByteView("d")));
    EXPECT_FALSE(third.Finalize());
  }
}

TEST(Hasher, RefusesAnOutputOfAnotherSizeAndThenEveryCall) {
  for (const HashAlgorithm algorithm : {kSha256, kSha3_256}) {
    Hasher hasher(algorithm);
    ASSERT_TRUE(hasher.Write(ByteView("abc")));
    // One byte short of a digest.
    orvane::Bytes short_output(31);
    EXPECT_FALSE(hasher.Finalize(short_output));
    // The refused Finalize closed the hasher, so the "abc" written before is gone too.
    EXPECT_FALSE(hasher.Write(ByteView("abc")));
    // For a value outside the enumeration the constructor opens nothing, so even the first call
    // fails.
    EXPECT_FALSE(Hasher(static_cast<HashAlgorithm>(7)).Finalize());
  }
}

}  // namespace
}  // namespace ovtls
