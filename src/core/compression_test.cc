/*
 * Checks round trips, damaged input and the inflation limit in the zlib and gzip framings,
 * matching failures by error codes and a piece of the message.
 */
#include "core/compression.h"

#include <gmock/gmock.h>

#include "core/hex.h"
#include "core/insecure_rand.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

auto FailsToInflate(const std::string& text) {
  return test::ThrowsError<CompressionException>(2, ExtCode{12}, text);
}

TEST(Compression, RoundTripsInBothFramings) {
  // Zero covers an empty payload, and 100,000 bytes need seven chunks to inflate.
  for (const uint32_t size : {0, 1, 100'000}) {
    const Bytes data = ToBytes(InsecureRandStr(size));
    EXPECT_EQ(zlibInflate(zlibDeflate(data)), data);
    EXPECT_EQ(gzipInflate(gzipDeflate(data)), data);
  }
  EXPECT_THAT(hexEncode(zlibDeflate("a")), ::testing::StartsWith("78da"));
  EXPECT_THAT(hexEncode(gzipDeflate("a")), ::testing::StartsWith("1f8b"));
}

TEST(Compression, RefusesDamagedInput) {
  const Bytes zlib = zlibDeflate("some text");
  // Code -3 is Z_DATA_ERROR, here for a header of the wrong framing; -5 is Z_BUF_ERROR, for input
  // that ends before its stream does.
  EXPECT_THAT([&] { gzipInflate(zlib); }, FailsToInflate("failed during GzipInflate, code=-3"));
  EXPECT_THAT([&] { zlibInflate({}); }, FailsToInflate("failed during ZLibInflate, code=-5"));
  EXPECT_THAT([&] { zlibInflate({zlib.data(), zlib.size() - 1}); }, FailsToInflate("code=-5"));
  EXPECT_THAT([&] { zlibInflate(Concat({zlib, "x"})); }, FailsToInflate("has leftover input (1)"));
}

TEST(Compression, InflatesNoFurtherThanTheLimit) {
  // More than one chunk of 16,384 bytes, so the limit is met in the second round.
  const Bytes small = zlibDeflate(Bytes(20'000));
  EXPECT_EQ(zlibInflate(small, 20'000).size(), 20'000u);
  EXPECT_THAT([&] { zlibInflate(small, 19'999); }, FailsToInflate("exceeds the limit"));

  // One byte above the default limit, which is 64 << 20 = 67108864.
  const Bytes bomb = gzipDeflate(std::string(kMaxInflatedSize + 1, '\0'));
  EXPECT_THAT([&] { gzipInflate(bomb); }, FailsToInflate("limit of 67108864 bytes"));
}

}  // namespace
}  // namespace orvane
