#include "crypto/sha256.h"

#include "crypto/crypto_exception.h"
#include "platform/ovtls/hash.h"

namespace orvane::wexabox::sha256 {
namespace {

constexpr auto kSha256 = ovtls::HashAlgorithm::kSha256;

class sha256_hasher_impl final : public SHA256Hasher {
 public:
  void Write(ByteView data) override { write(data); }
  void Write(std::span<const ByteView> pieces) override {
    for (ByteView piece : pieces) write(piece);
  }
  void Write(uint64_t value) override { write(value); }
  void Write(uint32_t value) override { write(value); }
  Hash32 Finalize() override { return value_or_throw(hasher_.Finalize(), "Finalize", HASH_FAILED); }

 private:
  void write(auto value) { require(hasher_.Write(value), "Write", HASH_FAILED); }

  ovtls::Hasher hasher_{kSha256};
};

}  // namespace

Hash32 sha256(ByteView data) {
  return value_or_throw(ovtls::Hash(data, kSha256), "sha256", HASH_FAILED);
}

Hash32 hmac_sha256(ByteView key, ByteView message) {
  return value_or_throw(ovtls::AuthCode(key, message, kSha256), "hmac_sha256", PRIMITIVE_FAILED);
}

std::array<uint8_t, 64> label_hash(std::string_view label, const Hash32& hash) {
  std::array<uint8_t, 64> labelled;
  std::ranges::copy(hash, std::ranges::copy(sha256(label), labelled.begin()).out);
  return labelled;
}

std::unique_ptr<SHA256Hasher> SHA256Hasher::New() { return std::make_unique<sha256_hasher_impl>(); }

}  // namespace orvane::wexabox::sha256
