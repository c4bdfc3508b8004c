#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/ovtls/result.h"

namespace ovtls::io {

enum class IOMode {
  kRead = 0,
  kWrite = 1,  // Creates the file, for its owner alone, or empties it.
};

// An open file, closed on destruction.
class FileIO {
 public:
  static Result<FileIO> Open(const std::filesystem::path& path, IOMode mode);
  static Result<std::string> ReadAll(const std::filesystem::path& path);

 private:
  explicit FileIO(std::FILE* file);

  std::unique_ptr<std::FILE, void (*)(std::FILE*)> file_;
};

}  // namespace ovtls::io
