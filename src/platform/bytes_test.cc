/*
 * Converts the same bytes between plain, view, secret and integer types and expects equality, then
 * checks that secrets compare by value and are zeroed when their owner goes.
 */
#include "platform/bytes.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Bytes, ViewsAgreeWhateverTheyAreMadeFrom) {
  const Bytes bytes = {'a', 'b'};
  EXPECT_EQ(ByteView("ab"), bytes);
  EXPECT_EQ(ByteView(std::string("ab")), std::span(bytes));
  EXPECT_EQ(ByteView(SecretArray<2>(bytes)), ToArray<2>("ab"));
  EXPECT_EQ(ToString(Concat({"a", {}, SecretBytes(bytes)})), "aab");
  EXPECT_EQ(ByteView(ToBigEndian<uint16_t>(0x6162)), bytes);
  EXPECT_EQ(FromBigEndian<uint16_t>(bytes), 0x6162);
}

TEST(Bytes, SecretsCompareByContentAndLength) {
  EXPECT_EQ(SecretBytes("key"), SecretBytes("key"));
  EXPECT_NE(SecretBytes("key"), SecretBytes("kez"));
  EXPECT_NE(SecretBytes("key"), ByteView("ke"));
  EXPECT_EQ(SecretArray<3>("key"), ToBytes("key"));
  EXPECT_NE(SecretArray<3>("key"), SecretArray<3>());
  EXPECT_THROW(SecretArray<3>("ke"), std::length_error);
}

TEST(Bytes, SecretsAreWipedOnDestruction) {
  Bytes storage(sizeof(Secret32));
  // Placement new puts the object inside `storage`, which outlives it, so the bytes left behind
  // can be read legally: 32 sevens must have become 32 zeros.
  std::destroy_at(new (storage.data()) Secret32(Bytes(32, 7)));
  EXPECT_EQ(storage, Bytes(32));

  std::string text = "key";
  { ScopedWipe wipe(text); }
  EXPECT_EQ(text, std::string(3, '\0'));
}

}  // namespace
}  // namespace orvane
