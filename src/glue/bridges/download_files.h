#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace WxJqHvCryptoNS {

// The files of one voicemail: "name.enc" as it was downloaded, "name.tmp" while it is being
// decrypted, and "name" at the end. Only a complete plaintext ever gets the final name.
//
// Thread-safe. Once a write has failed, or after Finish or Discard, every operation fails.
class DownloadFiles {
 public:
  static constexpr std::string_view kEncryptedSuffix = ".enc";

  explicit DownloadFiles(std::string encrypted_path);
  DownloadFiles(const DownloadFiles&) = delete;
  DownloadFiles& operator=(const DownloadFiles&) = delete;
  ~DownloadFiles() { Discard(); }

  const std::string& encrypted_path() const { return encrypted_path_; }
  // Without a trailing separator.
  std::string Folder() const;

  // Opens the ciphertext, and an empty temporary file.
  [[nodiscard]] bool Open();

  // Fills all of `buffer`, or returns false.
  [[nodiscard]] bool ReadCiphertext(uint64_t offset, std::string& buffer);
  [[nodiscard]] bool WritePlaintext(uint64_t offset, std::string_view plaintext);

  // Gives the temporary file the final name, in place of any file that has it.
  [[nodiscard]] bool Finish();

  // Deletes the ciphertext and the temporary file, as far as the host allows.
  void Discard();

 private:
  // Whether all that was written has arrived.
  bool closeFiles();

  const std::string encrypted_path_;
  const std::string final_path_;
  const std::string temporary_path_;

  std::mutex mutex_;
  int encrypted_ = -1;
  int temporary_ = -1;
  bool discarded_ = false;
};

}  // namespace WxJqHvCryptoNS
