/*
 * Feeds the file to OpenSSL in blocks of 16 KiB, so that memory use does not grow with its size.
 */
#include "platform/file_md5.h"

#include <fstream>

#include "platform/openssl.h"

namespace orvane {

std::optional<Bytes> Md5OfFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const openssl::DigestContext context(EVP_MD_CTX_new());
  if (!file || !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    return std::nullopt;
  }

  std::array<char, 16384> block;
  while (file.read(block.data(), block.size()).gcount() > 0) {
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(file.gcount())) != 1) {
      return std::nullopt;
    }
  }

  Bytes digest(static_cast<size_t>(EVP_MD_get_size(EVP_md5())));
  // The loop stops alike at the end of the file and on a read error; bad() singles out the error,
  // lest a partial digest be returned.
  if (file.bad() || EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) != 1) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace orvane
