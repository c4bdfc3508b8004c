// Media packets, of every layout and width.

#include "crypto/packet.h"
#include "crypto/symmetric.h"
#include "fuzz/target.h"
#include "meeting/media/standalone_meeting_crypto.h"

namespace orvane::test {
namespace {

namespace symmetric = wexabox::encryption::symmetric;
namespace packets = symmetric::aesgcm;

constexpr char kFrame[] = "twenty milliseconds of a voice";
constexpr uint8_t kSender[] = {1, 2, 3, 4};
constexpr uint32_t kTag = 7;
constexpr uint32_t kWidths[] = {1, 2, 4};

// Buffers have exactly the estimated size, so that a write beyond the estimate is caught.
class MediaPackets : public FuzzTarget {
 public:
  // The meeting crypto gets the same key that the other two layouts use directly, so one key
  // serves every seed.
  MediaPackets() {
    crypto_.RegisterMeetingKey(key_.bytes(), 1);
    crypto_.ScheduleMeetingKey(1, 0);
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    seeds.reserve(kLayouts * std::size(kWidths));
    for (uint8_t variant = 0; variant < uint8_t{kLayouts * std::size(kWidths)}; ++variant) {
      seeds.push_back({variant, encrypt(layoutOf(variant), widthOf(variant))});
    }
    return seeds;
  }

  // A refusal is an empty optional, which satisfies the rule; a packet that decrypts to anything
  // but kFrame ends the program.
  bool Run(const Input& input) override {
    const std::optional<std::string> plaintext =
        decrypt(layoutOf(input.variant), widthOf(input.variant), ToBytes(input.data));
    Expect(!plaintext || plaintext == kFrame, "only what was sent is delivered");
    return plaintext.has_value();
  }

 private:
  enum Layout : uint8_t { kEndToEnd, kWithAssociatedData, kConferenceManager, kLayouts };

  // The layout is the remainder by 3 and the width comes from the quotient: variant 7 is layout 1
  // with width 4. From 9 on the pairs repeat, so any byte is valid.
  static Layout layoutOf(uint8_t variant) { return static_cast<Layout>(variant % kLayouts); }
  static uint32_t widthOf(uint8_t variant) {
    return kWidths[variant / kLayouts % std::size(kWidths)];
  }

  std::string encrypt(Layout layout, uint32_t width) {
    const ByteView frame(kFrame);
    Bytes out(256);
    uint32_t size = out.size();
    if (layout == kEndToEnd) {
      crypto_.Encrypt(out.data(), size, frame.data(), frame.size(), kSender, sizeof(kSender), kTag,
                      width);
    } else if (layout == kWithAssociatedData) {
      const Bytes item(33, static_cast<uint8_t>(packets::AADHeader::k32Bytes));
      size = packets::encrypt_and_package_with_aad(width, out, frame, key_, item);
    } else {
      // This layout takes no width here; in decrypt, the width still reaches the header and IV
      // readers.
      size = packets::encrypt_and_package_e2ee_confmgr(out, frame, key_);
    }
    return ToString(ByteView(out).first(size));
  }

  std::optional<std::string> decrypt(Layout layout, uint32_t width, const Bytes& packet) {
    if (layout == kEndToEnd) return decryptAsHost(width, packet);

    // The results are dropped, as these readers are run for the rules that Accepts keeps. Each
    // call has its own Accepts, so a refusal by one does not stop the next or the decryption
    // below.
    for (const auto header : {packets::AADHeader::k32Bytes, packets::AADHeader::k64Bytes}) {
      Accepts([&] { ToBytes(packets::get_aad_non_e2ee(width, packet, header)); });
    }
    Accepts([&] { packets::get_iv(width, packet); });
    std::optional<std::string> plaintext;
    // The plaintext is set in the last step, so a throw anywhere before it leaves the optional
    // empty.
    Accepts([&] {
      const bool is_media = layout == kWithAssociatedData;
      Bytes out = bufferFor(packet, is_media ? packets::plaintext_size_estimate(width, packet)
                                             : packets::plaintext_size_estimate_confmgr(packet));
      out.resize(is_media ? packets::decrypt_package(width, out, packet, key_)
                          : packets::decrypt_package_confmgr(out, packet, key_));
      plaintext = ToString(out);
    });
    return plaintext;
  }

  // Refusals come back as false here. No Accepts surrounds these calls, so an exception would
  // leave Run instead of counting as a refusal.
  std::optional<std::string> decryptAsHost(uint32_t width, const Bytes& packet) {
    crypto_.GetGeneration(packet.data(), packet.size(), width);
    uint32_t size = 0;
    if (!crypto_.PlaintextSizeEstimate(size, packet.data(), packet.size(), width)) return {};
    Bytes out = bufferFor(packet, size);
    if (!crypto_.Decrypt(out.data(), size, packet.data(), packet.size(), kSender, sizeof(kSender),
                         kTag, width)) {
      return {};
    }
    return ToString(ByteView(out).first(size));
  }

  // The estimate is checked before anything is allocated, so a forged packet cannot claim a huge
  // buffer: one of 40 bytes may ask for 40 at most.
  static Bytes bufferFor(const Bytes& packet, uint64_t estimate) {
    Expect(estimate <= packet.size(), "a packet cannot ask for more room than it takes");
    return Bytes(estimate);
  }

  // Generated with the target, so Seeds and Run must be called on the same object for the seeds to
  // decrypt.
  const symmetric::SecretKey key_ = symmetric::generate_key();
  aesgcm::StandaloneE2EEMeetingCrypto crypto_{nullptr};
};

const bool kRegistered = RegisterTarget<MediaPackets>("media_packets");

}  // namespace
}  // namespace orvane::test
