#include "glue/bridges/download_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "glue/host_platform.h"

namespace WxJqHvCryptoNS {
namespace {

std::string WithoutSuffix(std::string_view path, std::string_view suffix) {
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

// Repeats pread or pwrite until all `size` bytes have been moved.
template <typename Transfer, typename Char>
bool TransferAll(Transfer transfer, int descriptor, Char* data, size_t size, uint64_t offset) {
  if (descriptor < 0) return false;
  for (size_t done = 0; done < size;) {
    const ssize_t moved =
        transfer(descriptor, data + done, size - done, static_cast<off_t>(offset + done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

}  // namespace

DownloadFiles::DownloadFiles(std::string encrypted_path)
    : encrypted_path_(std::move(encrypted_path)),
      final_path_(WithoutSuffix(encrypted_path_, kEncryptedSuffix)),
      temporary_path_(final_path_ + ".tmp") {}

std::string DownloadFiles::Folder() const {
  const size_t separator = final_path_.find_last_of("/\\");
  return separator == std::string::npos ? "" : final_path_.substr(0, separator);
}

bool DownloadFiles::Open() {
  const std::lock_guard lock(mutex_);
  if (discarded_) return false;
  closeFiles();
  encrypted_ = open(encrypted_path_.c_str(), O_RDONLY | O_CLOEXEC);
  temporary_ = open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRWXU);
  return encrypted_ >= 0 && temporary_ >= 0;
}

bool DownloadFiles::ReadCiphertext(uint64_t offset, std::string& buffer) {
  const std::lock_guard lock(mutex_);
  return TransferAll(pread, encrypted_, buffer.data(), buffer.size(), offset);
}

bool DownloadFiles::WritePlaintext(uint64_t offset, std::string_view plaintext) {
  const std::lock_guard lock(mutex_);
  if (TransferAll(pwrite, temporary_, plaintext.data(), plaintext.size(), offset)) return true;
  // Pieces that are already on their way must not complete a file with a hole in it.
  closeFiles();
  return false;
}

bool DownloadFiles::Finish() {
  const std::lock_guard lock(mutex_);
  return closeFiles() && std::rename(temporary_path_.c_str(), final_path_.c_str()) == 0;
}

void DownloadFiles::Discard() {
  {
    const std::lock_guard lock(mutex_);
    if (std::exchange(discarded_, true)) return;
    closeFiles();
  }
  for (const std::string& path : {encrypted_path_, temporary_path_}) {
    // A download that the host stored without the suffix has been replaced by its plaintext.
    if (path != final_path_ && Kvq::kvq_safe_path(path)) unlink(path.c_str());
  }
}

bool DownloadFiles::closeFiles() {
  if (encrypted_ >= 0) close(std::exchange(encrypted_, -1));
  return temporary_ >= 0 && close(std::exchange(temporary_, -1)) == 0;
}

}  // namespace WxJqHvCryptoNS
