/*
 * Tests both packet layouts against known answers, round trips, size limits, damaged packets and
 * shared use of a key. The fixture's Seal and Open take a width, with kConfmgr choosing the
 * conference-manager layout, and check the size estimates themselves, so a plain round trip covers
 * those too. The damage tests work out field offsets by hand, so a change of layout has to be
 * carried over to them.
 */
#include "crypto/packet.h"

#include <gmock/gmock.h>

#include <future>
#include <set>

#include "testing/support/crypto_testing.h"

namespace orvane::wexabox::encryption::symmetric::aesgcm {
namespace {

using test::CryptoCode;
using test::Unhex;
using testing::AnyOf;

// Stands for the conference-manager layout, which has no width.
constexpr size_t kConfmgr = 0;
constexpr size_t kLayouts[] = {1, 2, 4, kConfmgr};

class PacketTest : public test::FormatTest {
 protected:
  Bytes Seal(size_t width, ByteView plaintext) const {
    const bool confmgr = width == kConfmgr;
    Bytes packet(confmgr ? ciphertext_size_estimate_e2ee_confmgr(plaintext.size())
                         : ciphertext_size_estimate_e2ee(width, plaintext.size()));
    // 258 is 00 00 01 02, so a generation read in the wrong byte order would show up as another
    // number.
    const size_t size = confmgr ? encrypt_and_package_e2ee_confmgr(packet, plaintext, key_)
                                : encrypt_and_package_e2ee(width, packet, plaintext, key_, 258);
    EXPECT_EQ(size + 16, packet.size());
    // Cuts off the 16 spare bytes, since a packet with anything after its tag does not open.
    return ToBytes({packet.data(), size});
  }

  Bytes SealWith(ByteView aad) const {
    Bytes packet(400);
    packet.resize(encrypt_and_package_with_aad(2, packet, plaintext_, key_, aad));
    return packet;
  }

  Bytes Open(size_t width, ByteView packet) const {
    const bool confmgr = width == kConfmgr;
    Bytes out(confmgr ? plaintext_size_estimate_confmgr(packet)
                      : plaintext_size_estimate(width, packet));
    EXPECT_EQ(OpenInto(out, width, packet), out.size());
    return out;
  }

  size_t OpenInto(MutableByteView out, size_t width, ByteView packet) const {
    return width == kConfmgr ? decrypt_package_confmgr(out, packet, key_)
                             : decrypt_package(width, out, packet, key_);
  }
};

TEST_F(PacketTest, KnownAnswers) {
  // Stops here if the list is shorter, as a loop over an empty one would pass without testing
  // anything.
  ASSERT_EQ(answers_["media_packets"].size(), 3u);
  for (const Json::Value& known : answers_["media_packets"]) {
    const size_t width = known["width"].asUInt();
    const Bytes packet = Unhex(known["packet"]);
    EXPECT_EQ(Open(width, packet), plaintext_);
    EXPECT_EQ(get_generation(width, packet), known["generation"].asUInt());
    EXPECT_EQ(get_iv(width, packet), Input("iv"));
  }
  EXPECT_EQ(Open(kConfmgr, Answer("conference_packet")), plaintext_);
}

TEST_F(PacketTest, RoundTripsUpToWhatTheFieldsHold) {
  for (size_t width : kLayouts) {
    for (size_t size : {0, 1, 255})
      EXPECT_EQ(Open(width, Seal(width, Bytes(size, 7))), Bytes(size, 7));
  }
  EXPECT_EQ(get_generation(2, Seal(2, Bytes(65535))), 258u);
  EXPECT_EQ(Open(2, SealWith(Bytes(255))), plaintext_);
  EXPECT_EQ(CryptoCode([&] { Seal(1, Bytes(256)); }), MALFORMED_PACKET);
  EXPECT_EQ(CryptoCode([&] { Seal(2, Bytes(65536)); }), MALFORMED_PACKET);
  EXPECT_EQ(CryptoCode([&] { SealWith(Bytes(256)); }), HASH_FAILED);
  // The overhead of 35 and the slack of 16 make 51, so this sum lands exactly on the largest value
  // and the next one wraps to 0.
  EXPECT_EQ(ciphertext_size_estimate_e2ee_confmgr(UINT64_MAX - 51), UINT64_MAX);
  EXPECT_EQ(CryptoCode([] { ciphertext_size_estimate_e2ee_confmgr(UINT64_MAX - 50); }),
            INVALID_ARGUMENT);
}

TEST_F(PacketTest, RefusesOtherWidthsAndShortOutputs) {
  const Bytes packet = Seal(2, plaintext_);
  Bytes out(plaintext_.size() - 1);
  // An empty plaintext with width 2 still needs 2 + 30 + 4 = 36 bytes. The BUFFER_TOO_SMALL case
  // below thus relies on plaintext_ having at most 36 bytes, as `out` is one shorter.
  const auto seal = [&](size_t width) { encrypt_and_package_e2ee(width, out, {}, key_, 0); };
  EXPECT_EQ(CryptoCode([&] { seal(3); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { OpenInto(out, 3, packet); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { plaintext_size_estimate(3, packet); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { ciphertext_size_estimate_e2ee(8, 0); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { get_iv(0, packet); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { get_generation(3, packet); }), BAD_LENGTH_FIELD_SIZE);
  EXPECT_EQ(CryptoCode([&] { seal(2); }), BUFFER_TOO_SMALL);
  EXPECT_EQ(CryptoCode([&] { OpenInto(out, 2, packet); }), BUFFER_TOO_SMALL);
}

// Each packet has an allocation of exactly its size, so the address sanitizer sees any stray read.
TEST_F(PacketTest, NoCutExtendedOrAlteredPacketOpens) {
  for (size_t width : kLayouts) {
    const auto refusal = [&](const Bytes& packet) {
      EXPECT_THAT(CryptoCode([&] { Open(width, packet); }),
                  AnyOf(MALFORMED_PACKET, DECRYPTION_FAILED));
      if (width != kConfmgr) {
        EXPECT_THAT(CryptoCode([&] { get_iv(width, packet); }), AnyOf(0, MALFORMED_PACKET));
        EXPECT_THAT(CryptoCode([&] { get_generation(width, packet); }), AnyOf(0, MALFORMED_PACKET));
      }
      Bytes out(packet.size());
      const int code = CryptoCode([&] { OpenInto(out, width, packet); });
      // A refused packet must leave the output as it was, with no unauthenticated plaintext in it.
      EXPECT_EQ(out, Bytes(packet.size()));
      return code;
    };
    const Bytes packet = Seal(width, plaintext_);
    EXPECT_EQ(refusal(Concat({packet, "x"})), MALFORMED_PACKET);
    for (size_t i = 0; i < packet.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", byte " << i);
      EXPECT_EQ(refusal(ToBytes({packet.data(), i})), MALFORMED_PACKET);
      // Offsets of the size fields. The conference layout has the IV size at 0, the IV at 1 to 12
      // and two lengths at 13 to 18. The generic one has its length and IV size at 0 to width and
      // the associated-data size at width + 13, so 0 to 2 and 15 for width 2. Damage there breaks
      // the parsing; damage elsewhere reaches the tag check.
      const bool is_length =
          width == kConfmgr ? i == 0 || (i >= 13 && i < 19) : i <= width || i == width + 13;
      Bytes altered = packet;
      altered[i] ^= 0x81;
      EXPECT_EQ(refusal(altered), is_length ? MALFORMED_PACKET : DECRYPTION_FAILED);
    }
    Bytes short_iv = packet;
    // Says 11 and drops one IV byte, so that all later fields still line up and the refusal has to
    // come from the check of the IV's size.
    short_iv[width] = 11;
    short_iv.erase(short_iv.begin() + static_cast<std::ptrdiff_t>(width) + 1);
    EXPECT_EQ(refusal(short_iv), MALFORMED_PACKET);
  }
}

// A receiver that reads the header once must refuse what the separate calls refuse, with the same
// message, and open what they open.
TEST_F(PacketTest, AHeaderReadOnceAnswersAsTheSeparateCalls) {
  const auto outcome = [](auto steps) -> std::string {
    try {
      return "opened " + ToString(steps());
    } catch (const CryptoException& e) {
      return e.what();
    }
  };
  for (size_t width : {1, 2, 3, 4}) {
    // No packet can be sealed with width 3, so one of width 2 is used; both ways must refuse the
    // width itself.
    const Bytes sealed = Seal(width == 3 ? 2 : width, plaintext_);
    std::vector<Bytes> packets = {sealed, Concat({sealed, "x"})};
    for (size_t i = 0; i < sealed.size(); ++i) {
      // In the trace below, packet 2 + 2i is the one cut to i bytes and packet 3 + 2i has byte i
      // altered.
      packets.push_back(ToBytes({sealed.data(), i}));
      packets.push_back(sealed);
      packets.back()[i] ^= 0x81;
    }
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "width " << width << ", packet " << i);
      const Bytes& packet = packets[i];
      const std::string separate = outcome([&] {
        get_generation(width, packet);
        Bytes out(plaintext_size_estimate(width, packet));
        out.resize(decrypt_package(width, out, packet, key_));
        return out;
      });
      const std::string once = outcome([&] {
        const E2EEPacket read(width, packet);
        EXPECT_EQ(read.generation(), get_generation(width, packet));
        Bytes out(read.plaintext_size_estimate());
        out.resize(read.decrypt(out, key_));
        return out;
      });
      EXPECT_EQ(once, separate);
    }
  }
}

TEST_F(PacketTest, FindsItemsInTheAssociatedData) {
  const auto find = [&](ByteView aad, AADHeader wanted) {
    // The view points into the packet that SealWith returns, which is gone at the end of this
    // statement, so the copy has to be made here.
    return ToBytes(get_aad_non_e2ee(2, SealWith(aad), wanted));
  };
  // 99 bytes: tag 0 alone, tag 1 with 64 bytes, tag 2 with 32. The first 66 end cleanly after the
  // second item, while the first 98 cut the last one short.
  const Bytes items = Concat({Bytes{0, 1}, Bytes(64, 0xaa), Bytes{2}, Bytes(32, 0xbb)});
  EXPECT_EQ(find(items, AADHeader::k64Bytes), Bytes(64, 0xaa));
  EXPECT_EQ(find(items, AADHeader::k32Bytes), Bytes(32, 0xbb));
  EXPECT_EQ(find({items.data(), 66}, AADHeader::k32Bytes), Bytes());
  EXPECT_EQ(CryptoCode([&] { find({items.data(), 98}, AADHeader::k32Bytes); }), MALFORMED_PACKET);
  EXPECT_EQ(CryptoCode([&] { find(Bytes{3}, AADHeader::kNoData); }), MALFORMED_PACKET);
  EXPECT_EQ(CryptoCode([&] { get_generation(2, SealWith(Bytes(3))); }), MALFORMED_PACKET);
}

TEST_F(PacketTest, ThreadsShareAKeyAndNeverAnIV) {
  constexpr size_t kThreads = 12, kPackets = 300;
  std::vector<std::future<std::set<Bytes>>> threads;
  threads.reserve(kThreads);
  for (size_t i = 0; i < kThreads; ++i) {
    threads.push_back(std::async(std::launch::async, [&] {
      std::set<Bytes> ivs;
      for (size_t n = 0; n < kPackets; ++n) {
        const Bytes packet = Seal(2, plaintext_);
        EXPECT_EQ(Open(2, packet), plaintext_);
        ivs.insert(get_iv(2, packet));
      }
      return ivs;
    }));
  }
  std::set<Bytes> all;
  for (auto& thread : threads) all.merge(thread.get());
  // A repeated IV would collapse within a thread's set or be left behind by merge, so the count
  // would fall below 12 * 300 = 3600.
  EXPECT_EQ(all.size(), kThreads * kPackets);
}

}  // namespace
}  // namespace orvane::wexabox::encryption::symmetric::aesgcm
