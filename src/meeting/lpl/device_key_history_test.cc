#include "meeting/lpl/device_key_history.h"

#include <gtest/gtest.h>

#include "core/str_cat.h"
#include "platform/bytes.h"

namespace orvane::lpl {
namespace {

ParticipantInfoUser Leaver(const std::string& uid, const std::string& device,
                           const std::string& muid, const std::string& key) {
  ParticipantInfoUser::Fields fields;
  fields.uid = uid;
  fields.participant.muid = {ToBytes(muid)};
  fields.participant.hwid = device;
  fields.device_public_key_hex = key;
  return ParticipantInfoUser(fields);
}

// A leader may name any number of leavers, so the history keeps as many leaves as the list keeps
// of those who left; a leave seen again counts as new, and the oldest one is forgotten first.
TEST(DeviceKeyHistory, KeepsTheLatestLeavesAsTheListDoes) {
  DeviceKeyHistory history;
  size_t leaves = 0;
  const auto leave = [&](const ParticipantInfoUser& user) {
    history.trackLeftUserDeviceKey(user);
    ++leaves;
  };
  const auto stranger = [&] {
    leave(Leaver("mallory", "mallory-phone", "mallory-m", StrCat("mallory-key-", leaves)));
  };
  // Erin leaves from two devices with one key; the first of the two goes first.
  leave(Leaver("erin", "erin-phone", "erin-m", "erin-key"));
  const ParticipantInfoUser carol = Leaver("carol", "carol-phone", "carol-m", "carol-key");
  const ParticipantInfoUser dave = Leaver("dave", "dave-phone", "dave-m", "dave-key");
  leave(carol);
  leave(dave);
  leave(Leaver("erin", "erin-laptop", "erin-m", "erin-key"));
  while (leaves < DeviceKeyHistory::kMaxLeaves) stranger();

  const auto returns_with_another_key = [&](const std::string& uid, const std::string& device,
                                            const std::string& muid) {
    return history.Contradicts(Leaver(uid, device, muid, "new-key"));
  };
  EXPECT_TRUE(returns_with_another_key("erin", "erin-phone", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("carol", "carol-phone", "carol-m"));
  EXPECT_TRUE(returns_with_another_key("dave", "dave-phone", "dave-m"));
  EXPECT_TRUE(returns_with_another_key("frank", "frank-phone", "dave-m"));
  EXPECT_FALSE(history.Contradicts(carol));

  leave(carol);
  stranger();
  stranger();
  EXPECT_FALSE(returns_with_another_key("erin", "erin-phone", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("erin", "erin-laptop", "erin-m"));
  EXPECT_TRUE(returns_with_another_key("frank", "frank-phone", "erin-m"));
  EXPECT_FALSE(returns_with_another_key("dave", "dave-phone", "dave-m"));
  EXPECT_FALSE(returns_with_another_key("frank", "frank-phone", "dave-m"));
  EXPECT_TRUE(returns_with_another_key("carol", "carol-phone", "carol-m"));
}

}  // namespace
}  // namespace orvane::lpl
