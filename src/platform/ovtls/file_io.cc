/*
 * Opens files through POSIX descriptors, wraps them in stdio streams that FileIO owns, and turns
 * failures into errors that name the path and the system's reason.
 */
#include "platform/ovtls/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace ovtls::io {
namespace {

ErrorPtr SystemError(const char* action, const std::filesystem::path& path) {
  // Reads errno, so it must be called before anything else can overwrite it.
  const std::string reason = std::generic_category().message(errno);
  return MakeError(std::string("cannot ") + action + " " + path.string() + ": " + reason);
}

}  // namespace

FileIO::FileIO(std::FILE* file) : file_(file, [](std::FILE* open) { std::fclose(open); }) {}

Result<FileIO> FileIO::Open(const std::filesystem::path& path, IOMode mode) {
  const bool writing = mode == IOMode::kWrite;
  const int flags = writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
  // O_CLOEXEC keeps the descriptor from programs that this process executes. The permission bits
  // apply only to a file created here.
  const int descriptor = open(path.c_str(), flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (descriptor < 0) return SystemError("open", path);
  if (std::FILE* file = fdopen(descriptor, writing ? "wb" : "rb")) return FileIO(file);
  // Made before close, which may change errno. Without a stream, the descriptor is still ours to
  // close.
  ErrorPtr error = SystemError("open", path);
  close(descriptor);
  return error;
}

Result<std::string> FileIO::ReadAll(const std::filesystem::path& path) {
  const Result<FileIO> opened = Open(path, IOMode::kRead);
  if (!opened) return opened.error();
  std::FILE* file = opened->file_.get();

  std::string content;
  char block[4096];
  while (const size_t size = std::fread(block, 1, sizeof(block), file)) content.append(block, size);
  // fread returns 0 both at the end and on an error, for instance when the path is a directory.
  if (std::ferror(file)) return SystemError("read", path);
  return content;
}

}  // namespace ovtls::io
