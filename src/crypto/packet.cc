/*
 * Seals and opens AES-GCM packets in two layouts: a generic one that starts with a big-endian
 * length field of 1, 2 or 4 bytes, and a conference-manager one with little-endian lengths after
 * the IV. Sealing checks the sizes, lays out the header with a FieldWriter, then has SealBody
 * encrypt straight into the output and fill in the IV. Opening runs a FieldReader through the
 * header and hands the same reader to OpenBody, which expects it to stand at the first ciphertext
 * byte. Header fields are views into the packet, so its memory must outlive them.
 */
#include "crypto/packet.h"

#include <array>
#include <cstring>
#include <limits>

#include "crypto/init.h"
#include "crypto/little_endian.h"

namespace orvane::wexabox::encryption::symmetric::aesgcm {
namespace {

using ovtls::PacketIV;
using Tag = ovtls::SymmetricKey::Tag;

constexpr uint8_t kIVSize = sizeof(PacketIV);
constexpr size_t kTagSize = sizeof(Tag);
constexpr size_t kMaxAADSize = std::numeric_limits<uint8_t>::max();
// What a packet has besides its ciphertext, its associated data and, if generic, its length field.
constexpr size_t kGenericOverhead = 1 + kIVSize + 1 + kTagSize;
// 1 + 12 + 2 + 4 + 16 = 35 bytes: IV size, IV, associated-data length, ciphertext length and tag.
// The generic layout above has 1 + 12 + 1 + 16 = 30.
constexpr size_t kConfmgrOverhead = 1 + kIVSize + sizeof(uint16_t) + sizeof(uint32_t) + kTagSize;
constexpr size_t kEstimateSlack = 16;

constexpr ovtls::ModuleGeneratedIVGenerator kIVGenerator;

// The names that failures of these steps carry, wherever the header was read.
constexpr std::string_view kPlaintextSizeOperation = "plaintext_size_estimate_internal";
constexpr std::string_view kDecryptOperation = "decrypt_package_internal";

// Takes fields off the front of untrusted bytes. Every access to a packet goes through it.
class FieldReader {
 public:
  FieldReader(ByteView bytes, std::string_view operation) : rest_(bytes), operation_(operation) {}

  size_t remaining() const { return rest_.size(); }
  void Expect(bool condition) const { require(condition, operation_, MALFORMED_PACKET); }

  // Compares the size with what is left before it cuts, so a length field that claims too much
  // throws MALFORMED_PACKET and leaves the reader where it was. No sum of offsets is formed that
  // could wrap.
  ByteView Take(size_t size) {
    Expect(size <= rest_.size());
    const ByteView field = rest_.first(size);
    rest_ = rest_.subspan(size);
    return field;
  }

  // A length byte, then that many bytes.
  ByteView TakeCounted() { return Take(Take(1)[0]); }

  size_t TakeBigEndian(size_t width) {
    size_t value = 0;
    for (uint8_t byte : Take(width)) value = value << 8 | byte;
    return value;
  }

  template <typename T>
  T TakeLittleEndian() {
    return FromLittleEndian<T>(Take(sizeof(T)));
  }

 private:
  ByteView rest_;
  std::string_view operation_;
};

// Lays fields out in the caller's buffer.
class FieldWriter {
 public:
  // The one size check for the whole packet. Reserve does not check again, so packet_size must
  // cover every field that is put or reserved afterwards.
  FieldWriter(MutableByteView out, size_t packet_size, std::string_view operation) : rest_(out) {
    require(out.size() >= packet_size, operation, BUFFER_TOO_SMALL);
  }

  MutableByteView Reserve(size_t size) {
    const MutableByteView field = rest_.first(size);
    rest_ = rest_.subspan(size);
    return field;
  }

  void Put(ByteView bytes) { std::ranges::copy(bytes, Reserve(bytes.size()).begin()); }
  void Put(uint8_t byte) { Reserve(1)[0] = byte; }

 private:
  MutableByteView rest_;
};

// A field whose size has been checked already. Every packet copies its IV and its tag, so these
// are fixed-size copies where the compiler can see them.
template <size_t N>
std::array<uint8_t, N> FixedField(ByteView checked) {
  std::array<uint8_t, N> field;
  std::memcpy(field.data(), checked.data(), N);
  return field;
}

struct Header {
  ByteView iv;
  ByteView aad;
  size_t ciphertext_size = 0;
};

Header ReadGenericHeader(size_t width, FieldReader& reader) {
  Header header;
  header.ciphertext_size = reader.TakeBigEndian(width);
  header.iv = reader.TakeCounted();
  header.aad = reader.TakeCounted();
  return header;
}

Header ReadConfmgrHeader(FieldReader& reader) {
  Header header;
  header.iv = reader.TakeCounted();
  header.aad = reader.Take(reader.TakeLittleEndian<uint16_t>());
  header.ciphertext_size = reader.TakeLittleEndian<uint32_t>();
  return header;
}

// After the header.
uint64_t SizeWithoutTag(const FieldReader& reader) {
  // Without this check the unsigned subtraction would wrap to a huge size for a packet cut inside
  // its tag.
  reader.Expect(reader.remaining() >= kTagSize);
  return reader.remaining() - kTagSize;
}

// Writes ciphertext and tag, and the IV into the place that the header has kept for it.
void SealBody(FieldWriter& writer, MutableByteView iv_field, ByteView plaintext, ByteView aad,
              const SecretKey& key, std::string_view operation) {
  init::init_libcrypto_once();
  PacketIV iv;
  Tag tag;
  // Encryption writes into the packet itself, with no extra copy. The IV comes out of the same
  // call, which is why the header could only keep a gap for it and why the copy into iv_field
  // follows.
  const MutableByteView ciphertext = writer.Reserve(plaintext.size());
  require(key.ovkey().EncryptAdvanced(ciphertext, iv, tag, plaintext, aad, kIVGenerator), operation,
          ENCRYPTION_FAILED);
  std::memcpy(iv_field.data(), iv.data(), kIVSize);
  writer.Put(tag);
}

size_t OpenBody(FieldReader& reader, const Header& header, MutableByteView out,
                const SecretKey& key, std::string_view operation) {
  init::init_libcrypto_once();
  const ByteView ciphertext = reader.Take(header.ciphertext_size);
  const Tag tag = FixedField<kTagSize>(reader.Take(kTagSize));
  // The IV must have exactly 12 bytes, as FixedField below copies that many without looking, and
  // nothing may follow the tag. Both are checked before the output size, so a malformed packet is
  // reported as such even when `out` is too short.
  reader.Expect(header.iv.size() == kIVSize && reader.remaining() == 0);
  require(out.size() >= ciphertext.size(), operation, BUFFER_TOO_SMALL);
  require(
      key.ovkey().DecryptAdvanced(out, ciphertext, header.aad, FixedField<kIVSize>(header.iv), tag),
      operation, DECRYPTION_FAILED);
  return ciphertext.size();
}

uint64_t Estimate(uint64_t plaintext_size, size_t overhead, std::string_view operation) {
  const uint64_t estimate = plaintext_size + overhead + kEstimateSlack;
  // Unsigned addition wraps, and a wrapped sum is no larger than the plaintext size. With an
  // overhead of 35, UINT64_MAX - 50 + 35 + 16 gives 0 and is refused, while UINT64_MAX - 51 just
  // fits.
  require(estimate > plaintext_size, operation, INVALID_ARGUMENT);
  return estimate;
}

// The header, and leaves the reader after it.
Header ReadCheckedHeader(size_t width, FieldReader& reader) {
  // Comes before the first read, so a bad width is reported as such even for an empty packet.
  throwOnInvalidCiphertextLenFieldSize(width);
  return ReadGenericHeader(width, reader);
}

ByteView get_aad_with_boundary_checks(size_t width, ByteView packet) {
  FieldReader reader(packet, "get_aad_with_boundary_checks");
  return ReadCheckedHeader(width, reader).aad;
}

// Needs at least four bytes and ignores those after them: 00 00 01 02 gives 258.
uint32_t GenerationIn(ByteView aad) {
  FieldReader reader(aad, "get_generation_e2ee_internal");
  return FromBigEndian<uint32_t>(reader.Take(sizeof(uint32_t)));
}

size_t DataSize(AADHeader header) {
  switch (header) {
    case AADHeader::kNoData:
      return 0;
    case AADHeader::k64Bytes:
      return 64;
    case AADHeader::k32Bytes:
      return 32;
  }
  throw CryptoException("aadHeaderByteToAADHeader", MALFORMED_PACKET);
}

}  // namespace

void throwOnInvalidCiphertextLenFieldSize(size_t width) {
  require(width == 1 || width == 2 || width == 4, "throwOnInvalidCiphertextLenFieldSize",
          BAD_LENGTH_FIELD_SIZE);
}

uint64_t ciphertext_size_estimate_e2ee(size_t width, uint64_t plaintext_size) {
  return ciphertext_size_estimate_for_non_e2ee(width, plaintext_size, sizeof(uint32_t));
}

uint64_t ciphertext_size_estimate_for_non_e2ee(size_t width, uint64_t plaintext_size,
                                               uint8_t aad_size) {
  throwOnInvalidCiphertextLenFieldSize(width);
  // For width 2, 4 bytes of associated data and 100 of plaintext, the overhead is 2 + 4 + 30 = 36,
  // so the estimate is 152 for a packet of 136.
  return Estimate(plaintext_size, width + aad_size + kGenericOverhead,
                  "ciphertext_size_estimate_internal");
}

uint64_t ciphertext_size_estimate_e2ee_confmgr(uint64_t plaintext_size) {
  return Estimate(plaintext_size, kConfmgrOverhead, "ciphertext_size_estimate_e2ee_confmgr");
}

uint64_t plaintext_size_estimate(size_t width, ByteView packet) {
  FieldReader reader(packet, kPlaintextSizeOperation);
  ReadCheckedHeader(width, reader);
  return SizeWithoutTag(reader);
}

uint64_t plaintext_size_estimate_confmgr(ByteView packet) {
  FieldReader reader(packet, "plaintext_size_estimate_confmgr");
  ReadConfmgrHeader(reader);
  return SizeWithoutTag(reader);
}

size_t encrypt_and_package_with_aad(size_t width, MutableByteView out, ByteView plaintext,
                                    const SecretKey& key, ByteView aad) {
  constexpr std::string_view kOperation = "encrypt_and_package_internal";
  throwOnInvalidCiphertextLenFieldSize(width);
  require(aad.size() <= kMaxAADSize, kOperation, HASH_FAILED);
  // A bit left above the field means that the length does not fit: for width 1, 255 >> 8 is 0 but
  // 256 >> 8 is 1. The 64-bit type keeps the shift by 32 for width 4 defined whatever size_t is.
  require(uint64_t{plaintext.size()} >> (8 * width) == 0, kOperation, MALFORMED_PACKET);

  const size_t size = width + kGenericOverhead + aad.size() + plaintext.size();
  FieldWriter writer(out, size, kOperation);
  // Keeps the low-order end of eight big-endian bytes: 300 with width 2 becomes 01 2C.
  writer.Put(ByteView(ToBigEndian<uint64_t>(plaintext.size())).last(width));
  writer.Put(kIVSize);
  const MutableByteView iv_field = writer.Reserve(kIVSize);
  writer.Put(static_cast<uint8_t>(aad.size()));
  writer.Put(aad);
  SealBody(writer, iv_field, plaintext, aad, key, kOperation);
  return size;
}

size_t encrypt_and_package_e2ee(size_t width, MutableByteView out, ByteView plaintext,
                                const SecretKey& key, uint32_t generation) {
  return encrypt_and_package_with_aad(width, out, plaintext, key, ToBigEndian(generation));
}

size_t decrypt_package(size_t width, MutableByteView out, ByteView packet, const SecretKey& key) {
  FieldReader reader(packet, kDecryptOperation);
  const Header header = ReadCheckedHeader(width, reader);
  return OpenBody(reader, header, out, key, kDecryptOperation);
}

size_t encrypt_and_package_e2ee_confmgr(MutableByteView out, ByteView plaintext,
                                        const SecretKey& key) {
  constexpr std::string_view kOperation = "encrypt_and_package_e2ee_confmgr";
  require(plaintext.size() <= std::numeric_limits<uint32_t>::max(), kOperation, MALFORMED_PACKET);

  const size_t size = kConfmgrOverhead + plaintext.size();
  const ByteView no_aad;
  FieldWriter writer(out, size, kOperation);
  writer.Put(kIVSize);
  const MutableByteView iv_field = writer.Reserve(kIVSize);
  writer.Put(ToLittleEndian(static_cast<uint16_t>(no_aad.size())));
  writer.Put(ToLittleEndian(static_cast<uint32_t>(plaintext.size())));
  SealBody(writer, iv_field, plaintext, no_aad, key, kOperation);
  return size;
}

size_t decrypt_package_confmgr(MutableByteView out, ByteView packet, const SecretKey& key) {
  constexpr std::string_view kOperation = "decrypt_package_confmgr";
  FieldReader reader(packet, kOperation);
  const Header header = ReadConfmgrHeader(reader);
  return OpenBody(reader, header, out, key, kOperation);
}

Bytes get_iv(size_t width, ByteView packet) {
  throwOnInvalidCiphertextLenFieldSize(width);
  FieldReader reader(packet, "get_iv_internal");
  reader.Take(width);
  return ToBytes(reader.TakeCounted());
}

uint32_t get_generation(size_t width, ByteView packet) {
  return GenerationIn(get_aad_with_boundary_checks(width, packet));
}

// Keeps views, so the bytes behind `packet` must outlive this object.
E2EEPacket::E2EEPacket(size_t width, ByteView packet) {
  // The operation name is the one get_generation uses for the same step, so that failures carry
  // the same name.
  FieldReader reader(packet, "get_aad_with_boundary_checks");
  const Header header = ReadCheckedHeader(width, reader);
  generation_ = GenerationIn(header.aad);
  iv_ = header.iv;
  aad_ = header.aad;
  ciphertext_size_ = header.ciphertext_size;
  body_ = packet.last(reader.remaining());
}

uint64_t E2EEPacket::plaintext_size_estimate() const {
  return SizeWithoutTag(FieldReader(body_, kPlaintextSizeOperation));
}

size_t E2EEPacket::decrypt(MutableByteView out, const SecretKey& key) const {
  FieldReader reader(body_, kDecryptOperation);
  // Starts a fresh reader over body_ on each call, so the object stays unchanged and can be used
  // again.
  return OpenBody(reader, {iv_, aad_, ciphertext_size_}, out, key, kDecryptOperation);
}

ByteView get_aad_non_e2ee(size_t width, ByteView packet, AADHeader wanted) {
  FieldReader items(get_aad_with_boundary_checks(width, packet), "get_aad_non_e2ee");
  while (items.remaining() > 0) {
    // Each round takes at least the tag byte, so the loop ends. The size is looked up before the
    // tag is compared, so an unknown tag throws even on the way to a later match, while items
    // after the match are not looked at. Wanting kNoData gives an empty view whether or not the
    // item is there.
    const AADHeader header{items.Take(1)[0]};
    const ByteView data = items.Take(DataSize(header));
    if (header == wanted) return data;
  }
  return {};
}

}  // namespace orvane::wexabox::encryption::symmetric::aesgcm
