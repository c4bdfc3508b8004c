/*
 * Feeds serialized key messages to a media crypto object, encrypts "hello" with it and checks
 * which instances can open the packet. Most tests set crypto_, whose schedule runs on a fake
 * clock, against a peer given the same or different messages. Schedules move only when a test
 * advances that clock, so a rotation or a retirement comes at an exact moment. The cache of
 * session keys is shared by the whole process, so tests that count its entries compare with a
 * number taken beforehand.
 */
#include "meeting/media/standalone_meeting_crypto.h"

#include <gmock/gmock.h>

#include <future>
#include <limits>

#include "core/exceptions.h"
#include "core/proto_util.h"
#include "proto/client_dynamic/meeting_crypto.pb.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/fake_clock.h"
#include "testing/runtime/heap.h"
#include "testing/runtime/waiting.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using aesgcm::IE2EEMeetingCrypto;
using ::testing::HasSubstr;

// Every packet here is written and read with this one width; only the overflow test passes
// another.
constexpr uint32_t kWidth = 2;

// The key repeats the generation's low byte, so two instances fed the same generation hold the
// same key, and generations below 256 all differ: 3 gives 32 bytes of value 3. Any other key_size
// makes a message that must be refused.
Bytes KeyMessage(uint32_t generation, uint64_t delay_ms, const std::string& uuid = "uuid",
                 size_t key_size = 32) {
  client_dynamic::MeetingCryptoMessage message;
  auto& fields = *message.mutable_e2ee_mk();
  fields.set_meeting_key(std::string(key_size, static_cast<char>(generation)));
  fields.set_generation(generation);
  fields.set_delay_ms(delay_ms);
  fields.set_meeting_id("id");
  fields.set_meeting_uuid(uuid);
  return protoSerializeToBytes(message);
}

uint32_t Length(ByteView bytes) { return static_cast<uint32_t>(bytes.size()); }

void Feed(IE2EEMeetingCrypto& crypto, ByteView message) {
  crypto.MessageFromIMeeting(message.data(), Length(message));
}

// The sender's "hello"; empty on failure.
Bytes Encrypt(IE2EEMeetingCrypto& crypto, ByteView sender = "alice", uint32_t tag = 1) {
  const ByteView plaintext = "hello";
  uint32_t size = 0, written = 0;
  // The estimate sizes the buffer that Encrypt writes into. Encrypt then reports how much of it is
  // filled, and the packet is cut to that.
  crypto.CiphertextSizeEstimate(size, Length(plaintext), kWidth);
  Bytes packet(size);
  const bool ok = crypto.Encrypt(packet.data(), written, plaintext.data(), Length(plaintext),
                                 sender.data(), Length(sender), tag, kWidth);
  packet.resize(ok ? written : 0);
  return packet;
}

// True only if Decrypt succeeds and gives back "hello". The result of the size estimate is ignored
// on purpose, so that packets cut short still reach Decrypt and test its own checks.
bool Opens(IE2EEMeetingCrypto& crypto, ByteView packet, ByteView sender = "alice",
           uint32_t tag = 1) {
  uint32_t size = 0, written = 0;
  crypto.PlaintextSizeEstimate(size, packet.data(), Length(packet), kWidth);
  Bytes out(size);
  return crypto.Decrypt(out.data(), written, packet.data(), Length(packet), sender.data(),
                        Length(sender), tag, kWidth) &&
         ToString({out.data(), written}) == "hello";
}

class StandaloneMeetingCryptoTest : public ::testing::Test {
 protected:
  // Alice's packet under the key that KeyMessage gives the generation, from a peer that is gone
  // again, and so keeps no session key of its own.
  static Bytes PacketOfAGonePeer(uint32_t generation) {
    const auto peer = aesgcm::CreateE2EEMeetingCrypto(nullptr);
    Feed(*peer, KeyMessage(generation, 0));
    return Encrypt(*peer);
  }

  std::string LastLine() const { return log_.Entries().empty() ? "" : log_.Entries().back(); }

  // The clock and the log stay above crypto_, which uses both: members are destroyed in reverse
  // order, so they outlive it.
  FakeClock clock_;
  Journal<std::string> log_;
  aesgcm::StandaloneE2EEMeetingCrypto crypto_{[this](const char* line) { log_.Add(line); },
                                              encryptKeySchedulerFactory(&clock_)};
  const std::shared_ptr<IE2EEMeetingCrypto> peer_ = aesgcm::CreateE2EEMeetingCrypto(nullptr);
};

TEST_F(StandaloneMeetingCryptoTest, APacketOpensOnlyForItsSenderTagAndMeetingAndOnlyIntact) {
  Feed(crypto_, KeyMessage(1, 0));
  Feed(*peer_, KeyMessage(1, 0));
  const Bytes packet = Encrypt(*peer_);
  EXPECT_TRUE(Opens(crypto_, packet));
  EXPECT_FALSE(Opens(crypto_, packet, "bob"));
  EXPECT_FALSE(Opens(crypto_, packet, "alice", 2));
  EXPECT_THAT(LastLine(), ::testing::ContainsRegex("^Decrypt:[0-9]+: failed to decrypt: "));

  // Flips the top bit of each byte in turn, and cuts the packet to each length from 0 up to one
  // byte short. No part of it, the generation included, may be changed or dropped unnoticed.
  for (size_t i = 0; i < packet.size(); ++i) {
    Bytes damaged = packet;
    damaged[i] ^= 0x80;
    EXPECT_FALSE(Opens(crypto_, damaged)) << "byte " << i;
    EXPECT_FALSE(Opens(crypto_, Bytes(packet.begin(), packet.begin() + i))) << i << " bytes";
  }

  // Generation and key bytes are the same as before, and only the UUID differs. The packet stops
  // opening because session keys are derived with the meeting's ids as well.
  Feed(crypto_, KeyMessage(1, 0, "another meeting"));
  EXPECT_FALSE(Opens(crypto_, packet));
}

TEST_F(StandaloneMeetingCryptoTest, FollowsTheScheduleThroughARotation) {
  Feed(crypto_, KeyMessage(1, 0));
  const Bytes old_packet = Encrypt(crypto_);
  // The key arrives five seconds before its use, so that a receiver is ready for senders that
  // switch sooner. The peer, given no delay, already encrypts under 2 while crypto_ still encrypts
  // under 1, and its packet opens.
  Feed(crypto_, KeyMessage(2, 5000));
  Feed(*peer_, KeyMessage(2, 0));
  EXPECT_EQ(crypto_.GetLatestGeneration(), 2u);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 1u);
  EXPECT_TRUE(Opens(crypto_, Encrypt(*peer_)));

  clock_.Advance(5s);
  const Bytes packet = Encrypt(crypto_);
  EXPECT_EQ(crypto_.GetGeneration(packet.data(), Length(packet), kWidth), 2u);
  EXPECT_TRUE(Opens(crypto_, old_packet));
  // That is 16 seconds after the start and 11 after the switch to generation 2. Generation 1 was
  // still open to late packets at the switch, but has retired by now.
  clock_.Advance(11s);
  EXPECT_FALSE(Opens(crypto_, old_packet));
}

TEST_F(StandaloneMeetingCryptoTest, BadMessagesAreLoggedAndLeaveTheKeyInUse) {
  EXPECT_TRUE(Encrypt(crypto_).empty());
  EXPECT_THAT(LastLine(), HasSubstr("failed to get encrypt key: 3005: key generation not found"));
  Feed(crypto_, KeyMessage(4, 0));
  Feed(crypto_, KeyMessage(5, 0));
  Feed(*peer_, KeyMessage(5, 0));

  // Generation 4 is still held with the same bytes, so it does not pass for another join's and is
  // merely too old to schedule after 5. The last two have keys of the wrong size and another UUID:
  // if the ids were taken over before the key was checked, crypto_ would derive for that meeting
  // and the peer could no longer open its packets.
  const std::pair<Bytes, const char*> cases[] = {
      {{0xff}, "failed to parse message: "},
      {{}, "unknown message, skipping"},
      {KeyMessage(4, 0), "attempting to schedule a older generation"},
      {KeyMessage(6, 0, "another meeting", 0), "failed to process MK message: "},
      {KeyMessage(7, 0, "another meeting", 33), "failed to process MK message: "},
  };
  for (const auto& [message, line] : cases) {
    const size_t lines = log_.Entries().size();
    Feed(crypto_, message);
    // Looks at the first line that this message added; at() throws if it logged nothing.
    EXPECT_THAT(log_.Entries().at(lines), HasSubstr(line));
    EXPECT_TRUE(Opens(*peer_, Encrypt(crypto_))) << line;
  }
  EXPECT_FALSE(crypto_.HasMeetingKey(6));
}

TEST_F(StandaloneMeetingCryptoTest, HugeNumbersDoNotWrapAround) {
  Feed(crypto_, KeyMessage(1, 0));
  // Both delays would end up as no delay if the arithmetic wrapped. 2^58 ms is 2^64 * 15625 ns,
  // which is 0 in 64 bits, and the largest uint64_t is -1 when read as signed. Either way
  // generation 2 would come into use at once.
  for (const uint64_t delay_ms : {uint64_t{1} << 58, std::numeric_limits<uint64_t>::max()}) {
    Feed(crypto_, KeyMessage(2, delay_ms));
    EXPECT_EQ(crypto_.GetEncryptGeneration(), 1u);
  }
  uint32_t size = 0;
  // Anything added to the largest length wraps to a small number in 32 bits, and a caller would
  // allocate far too little for the packet. The estimate has to fail instead.
  EXPECT_FALSE(crypto_.CiphertextSizeEstimate(size, std::numeric_limits<uint32_t>::max(), 4));
}

TEST_F(StandaloneMeetingCryptoTest, ExtractsAKeyWithoutUsingIt) {
  std::string key;
  uint32_t generation = 0;
  uint64_t delay_ms = 0;
  const auto extract = [&](const Bytes& message) {
    return crypto_.ExtractMeetingKeyFromMCMMessage(key, generation, delay_ms, message.data(),
                                                   Length(message));
  };
  EXPECT_TRUE(extract(KeyMessage(3, 1500)));
  // The failed calls must leave the three results of the first one untouched, which the comparison
  // below shows.
  EXPECT_FALSE(extract({}));
  EXPECT_FALSE(extract({0xff}));
  EXPECT_EQ(std::tie(key, generation, delay_ms), std::tuple(std::string(32, 3), 3u, 1500u));
  EXPECT_FALSE(crypto_.HasMeetingKey(3));
}

// Counts the entries of every instance in the process, peers included.
size_t SessionKeys() { return CachedDeriveEncryptionKey::Get()->Size(); }

// Anybody can send a packet under any sender id.
TEST_F(StandaloneMeetingCryptoTest, PacketsThatDoNotOpenLeaveNoSessionKeyBehind) {
  // Has no log, because log_ would store lines for the thousands of failures below and their
  // memory would count as growth of the heap.
  aesgcm::StandaloneE2EEMeetingCrypto quiet(nullptr, encryptKeySchedulerFactory(&clock_));
  Feed(quiet, KeyMessage(1, 0));
  Feed(*peer_, KeyMessage(1, 0));
  // Encrypted before the count is taken, so the peer's own session key is already part of it.
  const Bytes packet = Encrypt(*peer_);
  const size_t keys = SessionKeys();
  const size_t heap = HeapBytes();
  int opened = 0;
  for (int i = 0; i < 20'000; ++i) opened += Opens(quiet, packet, StrCat("made up ", i));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(SessionKeys(), keys);
  // 10 MB when each was kept.
  EXPECT_LT(HeapBytes(), heap + kMiB);

  EXPECT_TRUE(Opens(quiet, packet));
}

TEST_F(StandaloneMeetingCryptoTest, SessionKeysGoWithTheirGenerationAndTheirMeeting) {
  Feed(crypto_, KeyMessage(1, 0));
  const size_t keys = SessionKeys();
  // Each sender name needs a session key of its own, so 100 names add 100 entries under generation
  // 1.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(Encrypt(crypto_, StrCat("sender ", i)).empty());
  EXPECT_EQ(SessionKeys(), keys + 100);

  Feed(crypto_, KeyMessage(2, 0));
  EXPECT_EQ(SessionKeys(), keys + 100) << "the generation still decrypts";
  clock_.Advance(11s);
  // Generation 2 came into use at once, so 11 seconds later generation 1 is due to retire. Asking
  // the schedule lets that take effect before the entries are counted.
  crypto_.GetEncryptGeneration();
  EXPECT_EQ(SessionKeys(), keys);

  {
    auto other = aesgcm::CreateE2EEMeetingCrypto(nullptr);
    Feed(*other, KeyMessage(3, 0));
    Encrypt(*other);
    EXPECT_EQ(SessionKeys(), keys + 1);
  }
  // The destructor of `other` has taken its one session key out of the cache.
  EXPECT_EQ(SessionKeys(), keys);
}

// Generation 2 is pending when 3 replaces it: its packets still open until 3 is in use, but its
// session keys are not kept again, for nothing would forget them.
TEST_F(StandaloneMeetingCryptoTest, AReplacedPendingGenerationKeepsNoSessionKeyAgain) {
  Feed(crypto_, KeyMessage(1, 0));
  Feed(crypto_, KeyMessage(2, 2000));
  Feed(crypto_, KeyMessage(3, 2000));
  const Bytes packet = PacketOfAGonePeer(2);
  const size_t keys = SessionKeys();
  EXPECT_TRUE(Opens(crypto_, packet));
  EXPECT_EQ(SessionKeys(), keys);
}

// A seed that waits for a heartbeat decrypts at once. Passed over by the schedule, it never
// retires on its own, and its session keys must go all the same.
TEST_F(StandaloneMeetingCryptoTest, AHeldBackGenerationThatTheSchedulePassesLeavesNoSessionKey) {
  Feed(crypto_, KeyMessage(1, 0));
  const Bytes packet = PacketOfAGonePeer(40);
  const size_t keys = SessionKeys();
  // Registered but not scheduled: the key opens packets, while crypto_ goes on encrypting under
  // generation 1. The bytes are those that KeyMessage gives generation 40.
  crypto_.RegisterMeetingKey(Bytes(32, 40), 40);
  EXPECT_TRUE(Opens(crypto_, packet));
  EXPECT_EQ(SessionKeys(), keys + 1);

  // The schedule goes from 1 straight to 41. When 1 retires, the key of 40 has to go with it,
  // though the schedule never had 40 in use.
  Feed(crypto_, KeyMessage(41, 0));
  clock_.Advance(11s);
  crypto_.GetEncryptGeneration();
  EXPECT_FALSE(Opens(crypto_, packet));
  EXPECT_EQ(SessionKeys(), keys);
}

// No leader makes generation 0: it is what a stopped schedule encrypts under.
TEST_F(StandaloneMeetingCryptoTest, NoKeyIsTakenForGenerationZeroAndAStopEncryptsUnderNothing) {
  EXPECT_THROW(crypto_.RegisterMeetingKey(Bytes(32, 7), 0), InternalError);
  Feed(crypto_, KeyMessage(0, 0));
  EXPECT_FALSE(crypto_.HasMeetingKey(0));
  Feed(crypto_, KeyMessage(1, 0));
  // The encrypt generation becomes 0. As no key can be held for 0, Encrypt fails instead of
  // carrying on under the last key.
  crypto_.StopEncrypting();
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 0u);
  EXPECT_TRUE(Encrypt(crypto_).empty());
}

// A meeting joined again counts from 1, and its keys differ from the last join's.
TEST_F(StandaloneMeetingCryptoTest, ForgettingAllStartsAfresh) {
  const size_t keys = SessionKeys();
  crypto_.RegisterMeetingKey(Bytes(32, 1), 1);
  crypto_.ScheduleMeetingKey(1, 0);
  crypto_.RegisterMeetingKey(Bytes(32, 4), 4);
  crypto_.ScheduleMeetingKey(4, 0);
  EXPECT_FALSE(Encrypt(crypto_).empty());
  EXPECT_GT(SessionKeys(), keys);

  crypto_.ForgetAll();
  EXPECT_EQ(SessionKeys(), keys);
  EXPECT_EQ(crypto_.GetLatestGeneration(), 0u);
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 0u);
  EXPECT_FALSE(crypto_.HasMeetingKey(4));
  EXPECT_TRUE(Encrypt(crypto_).empty());

  // Without the forgetting this would throw, since generation 1 would be held with other bytes,
  // and the schedule would refuse 1 as older than 4.
  crypto_.RegisterMeetingKey(Bytes(32, 9), 1);
  crypto_.ScheduleMeetingKey(1, 0);
  const auto peer = aesgcm::CreateE2EEMeetingCrypto(nullptr);
  // Leaves the meeting id and UUID unset, unlike KeyMessage. The key above was registered
  // directly, so crypto_ derives with empty ids and the peer must do the same.
  client_dynamic::MeetingCryptoMessage message;
  message.mutable_e2ee_mk()->set_meeting_key(std::string(32, 9));
  message.mutable_e2ee_mk()->set_generation(1);
  Feed(*peer, protoSerializeToBytes(message));
  EXPECT_TRUE(Opens(*peer, Encrypt(crypto_)));
}

// A media process that outlives its IMeeting's join is fed the next join's keys, which count
// from 1 again. Whatever that join hands over that the last one never could (other bytes for a
// generation held, or a generation below the newest that is not held) puts it on the new join's
// keys alone; the last join's own messages, handed over again, change nothing.
TEST_F(StandaloneMeetingCryptoTest, AKeyThatOnlyAnotherJoinCouldSendStartsAfresh) {
  // The ids match KeyMessage's, so only the key bytes and the generation can tell the two joins
  // apart.
  const auto message_of_next_join = [](uint32_t generation, uint64_t delay_ms = 0) {
    client_dynamic::MeetingCryptoMessage message;
    message.mutable_e2ee_mk()->set_meeting_key(std::string(32, 'n'));
    message.mutable_e2ee_mk()->set_generation(generation);
    message.mutable_e2ee_mk()->set_delay_ms(delay_ms);
    message.mutable_e2ee_mk()->set_meeting_id("id");
    message.mutable_e2ee_mk()->set_meeting_uuid("uuid");
    return protoSerializeToBytes(message);
  };
  const auto next_join = aesgcm::CreateE2EEMeetingCrypto(nullptr);
  Feed(*next_join, message_of_next_join(2));
  // With 3 and 4 held, generation 3 comes with other bytes for a held key, and 2 is below the
  // newest without being held. These are the two signs of another join.
  for (const uint32_t generation : {2, 3}) {
    SCOPED_TRACE(generation);
    aesgcm::StandaloneE2EEMeetingCrypto media(nullptr, encryptKeySchedulerFactory(&clock_));
    for (const uint32_t held : {3, 4}) Feed(media, KeyMessage(held, 0));
    for (const uint32_t again : {3, 4}) Feed(media, KeyMessage(again, 0));
    EXPECT_EQ(media.GetEncryptGeneration(), 4u) << "the same join's keys again";

    Feed(media, message_of_next_join(generation));
    const Bytes packet = Encrypt(media);
    EXPECT_EQ(media.GetEncryptGeneration(), generation);
    EXPECT_FALSE(media.HasMeetingKey(4));
    if (generation == 2) EXPECT_TRUE(Opens(*next_join, packet));
    EXPECT_FALSE(Opens(media, PacketOfAGonePeer(4)));
  }

  // A malformed message is refused before it can forget anything.
  Feed(crypto_, KeyMessage(4, 0));
  // Both messages would otherwise look like another join's: one has different bytes for the held
  // generation 4, the other a generation below 4 that is not held. Size and zero must therefore be
  // checked before any key is forgotten.
  Feed(crypto_, KeyMessage(4, 0, "uuid", 31));
  Feed(crypto_, KeyMessage(0, 0));
  EXPECT_EQ(crypto_.GetEncryptGeneration(), 4u);
  EXPECT_TRUE(crypto_.HasMeetingKey(4));
}

// Our own packets' keys are kept apart from the cache; they must follow the tag, the sender and
// the meeting's ids all the same.
TEST_F(StandaloneMeetingCryptoTest, OwnPacketsOpenUnderTheirTagSenderAndMeeting) {
  Feed(crypto_, KeyMessage(1, 0));
  Feed(*peer_, KeyMessage(1, 0));
  // Six tags and two senders make 12 session keys, more than the kOwnKeys (4) that are kept, so
  // entries are pushed out and needed again in the second round. The sender names have equal
  // length and differ in the last letter only, which a comparison of lengths or prefixes would
  // miss.
  for (int round = 0; round < 2; ++round) {
    for (uint32_t tag = 1; tag <= 6; ++tag) {
      for (const char* sender : {"alice", "alicf"}) {
        const Bytes packet = Encrypt(crypto_, sender, tag);
        EXPECT_TRUE(Opens(*peer_, packet, sender, tag)) << sender << " " << tag;
        EXPECT_FALSE(Opens(*peer_, packet, sender, tag + 1)) << sender << " " << tag;
      }
    }
  }

  // Makes sure that the key for this sender and tag was used just before the UUID changes.
  // Generation, tag and sender stay the same, so a kept key that ignored the meeting would be used
  // again below.
  EXPECT_TRUE(Opens(*peer_, Encrypt(crypto_)));
  Feed(crypto_, KeyMessage(1, 0, "another meeting"));
  const Bytes packet = Encrypt(crypto_);
  EXPECT_FALSE(Opens(*peer_, packet));
  const auto other_peer = aesgcm::CreateE2EEMeetingCrypto(nullptr);
  Feed(*other_peer, KeyMessage(1, 0, "another meeting"));
  EXPECT_TRUE(Opens(*other_peer, packet));
}

TEST_F(StandaloneMeetingCryptoTest, MediaThreadsRunWhileKeysArrive) {
  const std::string uuid(100, 'u');  // On the heap, where a sanitizer sees a torn read.
  Feed(crypto_, KeyMessage(1, 0, uuid));
  const auto round_trips = [&] {
    int opened = 0;
    // The generation may change between Encrypt and Decrypt. The fake clock stands still, so the
    // older one does not retire and each of the 2 * 500 packets must open.
    for (int i = 0; i < 500; ++i) opened += Opens(crypto_, Encrypt(crypto_));
    return opened;
  };
  auto first = std::async(std::launch::async, round_trips);
  auto second = std::async(std::launch::async, round_trips);
  for (uint32_t generation = 2; generation < 200; ++generation) {
    Feed(crypto_, KeyMessage(generation, 0, uuid));
  }
  EXPECT_EQ(Await(std::move(first)) + Await(std::move(second)), 1000);
}

}  // namespace
}  // namespace orvane::test
