/*
 * Runs copies, fills and comparisons on short strings and checks both the status and the bytes
 * left behind.
 */
#include "orvane/bounded_memory.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

#ifndef ORVANE_LIBC_HAS_MEMCPY_S
TEST(BoundedMemory, AFailedCopyZeroesTheDestination) {
  // source is an offset into the same text, so a case can overlap: offset 1 with count 2 shares
  // one byte with the destination. after is the whole text, which shows that bytes past size are
  // untouched.
  const struct {
    decltype(&memcpy_s) copy;
    size_t size, source, count;
    int status;
    std::string after;
  } cases[] = {
      {memcpy_s, 3, 2, 2, ORVANE_MEMORY_OK, "cdcdef"},
      {memcpy_s, 3, 1, 2, ORVANE_MEMORY_OVERLAP, "\0\0\0def"s},
      {memmove_s, 3, 1, 2, ORVANE_MEMORY_OK, "bccdef"},
      {memcpy_s, 2, 3, 3, ORVANE_MEMORY_NO_SPACE, "\0\0cdef"s},
      {memcpy_s, 2, 3, 0, ORVANE_MEMORY_BAD_LENGTH, "\0\0cdef"s},
      {memcpy_s, ORVANE_MEMORY_LIMIT + 1, 3, 1, ORVANE_MEMORY_ABOVE_LIMIT, "abcdef"},
  };
  for (const auto& c : cases) {
    std::string text = "abcdef";
    // The size above the limit exceeds the text, which is why that case must leave it unwritten.
    EXPECT_EQ(c.copy(text.data(), c.size, &text[c.source], c.count), c.status);
    EXPECT_EQ(text, c.after);
  }
  EXPECT_EQ(memcpy_s(nullptr, 1, "a", 1), ORVANE_MEMORY_NULL_POINTER);
}
#endif

TEST(BoundedMemory, FillingAndComparingStayWithinTheSize) {
  std::string text = "abc";
  EXPECT_EQ(wx_memset_s(text.data(), 2, 'x', 3), ORVANE_MEMORY_NO_SPACE);
  EXPECT_EQ(text, "xxc");
  int order = 0;
  EXPECT_EQ(memcmp_s("az", 2, "ab", 3, &order), ORVANE_MEMORY_BAD_LENGTH);
  EXPECT_EQ(memcmp_s("az", 2, "ab", 2, &order), ORVANE_MEMORY_OK);
  EXPECT_EQ(order, 1);
}

}  // namespace
