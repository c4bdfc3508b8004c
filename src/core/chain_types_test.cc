/*
 * Checks how the enums of the sigchain treat numbers without a name and kinds without a
 * counterpart. Printing and parsing must cope with any such number, while conversions between
 * enums must throw.
 */
#include "core/chain_types.h"

#include <gmock/gmock.h>

#include "core/manifest_checks.h"
#include "orvane/identity.h"
#include "proto/orvaned/v1/sigchain_types.pb.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

TEST(ChainTypes, NumbersWithoutANameArePrintedAndParsedSafely) {
  // 19 is the last number before the gap in LinkType, 25 lies inside it and 32 beyond it.
  EXPECT_EQ(to_string(LinkType{19}), "ACCOUNT_SETTINGS");
  EXPECT_EQ(to_string(LinkType{25}), "<Invalid LinkType value: 25>");
  EXPECT_EQ(to_string(LinkType{32}), "USER_SET_LOCKDOWN");
  EXPECT_EQ(to_string(DeviceType{-1}), "<Invalid DeviceType value: -1>");
  EXPECT_EQ(to_string(ManifestValidationPoint{0}), "<unknown validation point: 0>");
  EXPECT_EQ(cloud_id_to_string(1), "<unknown Cloud ID: 1>");

  // The highest known number and the one after it, where a wrong bound would show.
  EXPECT_EQ(parse_chain_type(8), ChainType::GROUP_DIR);
  EXPECT_EQ(parse_chain_type(9), ChainType::NONE);
  EXPECT_EQ(parse_device_type(7), DeviceType::WEXA_PHONE_APPLIANCE);
  EXPECT_EQ(parse_device_type(-3), DeviceType::NONE);
  EXPECT_EQ(parse_key_entity_type(4), KeyEntityType::NONE);
}

TEST(ChainTypes, KindsConvertOnlyWhereTheyHaveACounterpart) {
  // There and back, so the two conversions must agree.
  EXPECT_EQ(chain_type_from_entity_identity_type(EntityIdentityTypeFromChainType(ChainType::EMAIL)),
            ChainType::EMAIL);
  EXPECT_THAT([] { EntityIdentityTypeFromChainType(ChainType::ACCOUNT); },
              test::ThrowsError(1, "no valid EntityIdentityType for given ChainType ACCOUNT"));
  EXPECT_EQ(KeyEntityTypeFromGroupMemberType(GroupMemberType::GROUP), KeyEntityType::GROUP);
  EXPECT_THROW(KeyEntityTypeFromGroupMemberType(GroupMemberType{7}), ClientException);

  orvaned::v1::GroupMember message = GroupMemberToProto({"g9", GroupMemberType::GROUP});
  EXPECT_EQ(GroupMemberFromProto(message).id, "g9");
  EXPECT_EQ(GroupMemberFromProto(message).type, GroupMemberType::GROUP);
  // The same unknown number that throws above when converted between enums is read from a message
  // as NONE.
  message.mutable_type()->set_value(7);
  EXPECT_EQ(GroupMemberFromProto(message).type, GroupMemberType::NONE);
}

}  // namespace
}  // namespace orvane
