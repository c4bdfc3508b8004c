#include "crypto/sha256.h"

#include <algorithm>
#include <functional>
#include <string_view>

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

// A program signs and boxes under a few dozen labels, each label for every signature or box of its
// kind, so each thread remembers the hashes of the labels it met last. A slot holds the label's
// bytes, not a pointer to them; a longer label is hashed every time.
class LabelHashes {
 public:
  Hash32 find(std::string_view label) {
    if (label.size() > kLongest) return sha256(label);
    Slot& slot = slots_[std::hash<std::string_view>{}(label) % kSlots];
    if (slot.size != label.size() || !std::ranges::equal(label, slot.view())) {
      slot.size = std::string_view::npos;  // empty until the hash is in, should hashing throw
      slot.digest = sha256(label);
      std::ranges::copy(label, slot.label.begin());
      slot.size = label.size();
    }
    return slot.digest;
  }

 private:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kLongest = 64;

  struct Slot {
    std::string_view view() const { return {label.data(), size}; }

    std::array<char, kLongest> label{};
    size_t size = std::string_view::npos;  // no label has this size: the slot is empty
    Hash32 digest{};
  };

  std::array<Slot, kSlots> slots_{};
};

constinit thread_local LabelHashes t_label_hashes;

}  // namespace

Hash32 sha256(ByteView data) {
  return value_or_throw(ovtls::Hash(data, kSha256), "sha256", HASH_FAILED);
}

Hash32 hmac_sha256(ByteView key, ByteView message) {
  return value_or_throw(ovtls::AuthCode(key, message, kSha256), "hmac_sha256", PRIMITIVE_FAILED);
}

std::array<uint8_t, 64> label_hash(std::string_view label, const Hash32& hash) {
  std::array<uint8_t, 64> labelled;
  std::ranges::copy(hash, std::ranges::copy(t_label_hashes.find(label), labelled.begin()).out);
  return labelled;
}

std::unique_ptr<SHA256Hasher> SHA256Hasher::New() { return std::make_unique<sha256_hasher_impl>(); }

}  // namespace orvane::wexabox::sha256
