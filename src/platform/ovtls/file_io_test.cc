/*
 * Exercises opening, creating and reading against a temporary folder.
 */
#include "platform/ovtls/file_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/temp_dir.h"

namespace ovtls::io {
namespace {

TEST(FileIO, CreatesAndReadsFilesAndReportsWhatIsNoFile) {
  const orvane::test::TempDir folder;
  const std::filesystem::path path = std::filesystem::path(folder.path()) / "file";
  EXPECT_FALSE(FileIO::Open(path, IOMode::kRead));
  // The temporary closes at once and leaves an empty file.
  EXPECT_TRUE(FileIO::Open(path, IOMode::kWrite));
  EXPECT_EQ(*FileIO::ReadAll(path), "");

  // 10,003 bytes take two full 4096-byte blocks and 1,811 more; the zero bytes must not end the
  // text.
  const std::string content = std::string(10'000, '\0') + "end";
  std::ofstream(path) << content;
  EXPECT_EQ(*FileIO::ReadAll(path), content);
  EXPECT_FALSE(FileIO::ReadAll(folder.path()));
}

}  // namespace
}  // namespace ovtls::io
