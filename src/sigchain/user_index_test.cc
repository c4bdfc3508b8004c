#include "sigchain/user_index.h"

#include <gmock/gmock.h>

#include <string>

namespace orvane::user_sigchain {
namespace {

client::UserSigchainDeviceEntry Device(uint64_t seqno, const std::string& id,
                                       const std::string& signing) {
  client::UserSigchainDeviceEntry device;
  device.set_active(true);
  device.mutable_seqno()->set_seqno(seqno);
  device.mutable_approved_by()->set_seqno(seqno);
  device.mutable_device_id()->set_device_id(id);
  device.mutable_keys()->mutable_signing()->set_kid(signing);
  return device;
}

// Keys of a usual length and ones longer than a node holds are kept apart; each is found only under
// its own bytes, and the first holder of a key stays its holder.
TEST(MemoryCacheTest, FindsKeysOfEveryLengthByTheirExactBytes) {
  const std::string usual(34, 'k');
  const std::string shorter(16, 'k');
  const std::string longer(43, 'k');
  MemoryCache cache;
  cache.add_device(Device(2, shorter, usual));
  cache.add_device(Device(3, longer, longer + "x"));
  cache.add_device(Device(4, longer, usual));

  EXPECT_EQ(cache.find_device_by_id(shorter), 2u);
  EXPECT_EQ(cache.find_device_by_id(longer), 3u);
  EXPECT_EQ(cache.find_device_by_signing_kid(usual), 2u);
  EXPECT_EQ(cache.find_device_by_signing_kid(longer + "x"), 3u);
  for (const std::string& absent :
       {std::string(33, 'k'), std::string(35, 'k'), std::string(42, 'k'), longer, std::string(),
        std::string(34, 'j')}) {
    EXPECT_EQ(cache.find_device_by_signing_kid(absent), std::nullopt) << absent.size();
  }

  // A copy answers alike.
  const MemoryCache copy = cache;
  EXPECT_EQ(copy.find_device_by_id(longer), 3u);
}

// A rotated device's earlier keys are found under that device alone, at their first position,
// whether the key with the device's seqno fits a node or not.
TEST(MemoryCacheTest, FindsEarlierKeysOfTheirOwnDevice) {
  const std::string usual(34, 'e');
  const std::string longer(35, 'e');
  client::UserChainState state;
  client::UserSigchainDeviceEntry& device = (*state.mutable_devices())[7] =
      Device(7, "id", "signing");
  for (const std::string& kid : {usual, longer, usual})
    device.add_previous_keys()->mutable_encryption()->set_kid(kid);
  MemoryCache cache;
  cache.init(state);

  EXPECT_EQ(cache.find_earlier_encryption_key(7, usual), 0);
  EXPECT_EQ(cache.find_earlier_encryption_key(7, longer), 1);
  EXPECT_EQ(cache.find_earlier_encryption_key(8, usual), std::nullopt);
  EXPECT_EQ(cache.find_earlier_encryption_key(7, std::string(33, 'e')), std::nullopt);
}

// The tables grow many times over a long chain: every key stays found under its first holder,
// through a copy too, and keys that were never added stay unknown.
TEST(MemoryCacheTest, KeepsEveryKeyAsTheTablesGrow) {
  constexpr uint64_t kDevices = 3000;
  const auto key = [](uint64_t i, char kind) {
    std::string bytes(34, kind);
    bytes.replace(0, sizeof i, reinterpret_cast<const char*>(&i), sizeof i);
    return bytes;
  };
  MemoryCache cache;
  for (uint64_t seqno = 1; seqno <= kDevices; ++seqno)
    cache.add_device(Device(seqno, key(seqno, 'i'), key(seqno, 's')));
  // A device that names keys already held changes nothing.
  cache.add_device(Device(kDevices + 1, key(kDevices + 1, 'i'), key(7, 's')));

  const MemoryCache copy = cache;
  for (const MemoryCache* table : {static_cast<const MemoryCache*>(&cache), &copy}) {
    for (uint64_t seqno = 1; seqno <= kDevices; ++seqno) {
      ASSERT_EQ(table->find_device_by_id(key(seqno, 'i')), seqno);
      ASSERT_EQ(table->find_device_by_signing_kid(key(seqno, 's')), seqno);
      ASSERT_EQ(table->find_device_by_signing_kid(key(seqno, 'x')), std::nullopt);
    }
    EXPECT_EQ(table->find_device_by_signing_kid(key(7, 's')), 7u);
    EXPECT_EQ(table->find_device_by_id(key(kDevices + 2, 'i')), std::nullopt);
  }

  orvaned::v1::PerUserKeyPQPart part;
  for (uint64_t seqno = kDevices; seqno > 0; --seqno) {
    part.mutable_pq_encryption_hash()->set_hash(key(seqno % 100, 'h'));
    cache.index_pq_part(part, seqno);
  }
  for (uint64_t i = 0; i < 100; ++i)
    EXPECT_EQ(cache.find_puk_by_pq_key_hash(key(i, 'h')), i == 0 ? 100 : i);
}

TEST(MemoryCacheTest, APostQuantumKeyHashCountsFromItsEarliestGeneration) {
  const std::string usual(32, 'h');
  const std::string longer(43, 'h');
  orvaned::v1::PerUserKeyPQPart part;
  part.mutable_pq_encryption_hash()->set_hash(usual);
  part.mutable_pq_email_encryption_hash()->set_hash(longer);

  MemoryCache cache;
  cache.index_pq_part(part, 9);
  cache.index_pq_part(part, 5);
  cache.index_pq_part(part, 7);
  EXPECT_EQ(cache.find_puk_by_pq_key_hash(usual), 5u);
  EXPECT_EQ(cache.find_puk_by_pq_key_hash(longer), 5u);
  EXPECT_EQ(cache.find_puk_by_pq_key_hash(std::string(31, 'h')), std::nullopt);
}

}  // namespace
}  // namespace orvane::user_sigchain
