/*
 * Gives the numbered kinds of the sigchain their names, reads them back from raw numbers, and
 * converts between related enums and protobuf messages. Numbers from outside are handled
 * leniently: printing one without a name yields a text that contains the number, and parsing it
 * yields NONE. Conversions between enums are strict and throw where a kind has no counterpart,
 * since that is an error in the calling code.
 */
#include "core/chain_types.h"

#include "orvane/enum_names.h"
#include "orvane/identity.h"
#include "proto/orvaned/v1/sigchain_types.pb.h"

namespace orvane {

using detail::EnumName;

// A name's place in the list is its number, counted from 0, so the list must follow the enum's
// order without holes. The last argument begins the text for a number that has no name.
std::string to_string(ChainType type) {
  return EnumName(
      type,
      {"NONE", "USER", "EMAIL", "ACCOUNT", "ADN", "MEMBERSHIP", "GROUP", "GROUPKEYS", "GROUP_DIR"},
      "<Invalid ChainType value: ");
}

std::string to_string(LinkType type) {
  // These lie beyond a gap in the numbering.
  if (type == LinkType::ACCOUNT_ESCROW_ADMIN) return "ACCOUNT_ESCROW_ADMIN";
  if (type == LinkType::USER_DEVICE_ADD_AND_APPROVE) return "USER_DEVICE_ADD_AND_APPROVE";
  if (type == LinkType::USER_SET_LOCKDOWN) return "USER_SET_LOCKDOWN";
  // Covers 0 to 19: ACCOUNT_SETTINGS comes twentieth, for 19. A number in the gap, such as 25,
  // gives "<Invalid LinkType value: 25>". A type numbered after the gap needs a line of its own
  // above, as padding the list would give names to unused numbers.
  return EnumName(type,
                  {"NONE",
                   "USER_ROOT",
                   "USER_DEVICE_ADD",
                   "USER_DEVICE_APPROVE",
                   "USER_DEVICE_REVOKE",
                   "USER_DEVICE_ROTATE",
                   "USER_PER_USER_KEY_ROTATE",
                   "USER_EMAIL_CHANGE",
                   "USER_ACCOUNT_CHANGE",
                   "USER_DEVICE_RENAME",
                   "ADN_ROOT",
                   "ADN_ACCOUNT_ID_CHANGE",
                   "ACCOUNT_ROOT",
                   "ACCOUNT_ADN_CHANGE",
                   "ACCOUNT_IDP_CHANGE",
                   "MEMBERSHIP_ROOT",
                   "MEMBERSHIP_CHANGE_MEMBERS",
                   "EMAIL_ROOT",
                   "EMAIL_ID_CHANGE",
                   "ACCOUNT_SETTINGS"},
                  "<Invalid LinkType value: ");
}

std::string to_string(SigType type) {
  return EnumName(type, {"NONE", "INTRODUCING", "PREVIOUSLY_VALID", "ESCROW_ADMIN"},
                  "<Invalid SigType value: ");
}

std::string to_string(KeyEntityType type) {
  return EnumName(type, {"NONE", "USER", "GROUP", "DEVICE"}, "<unknown key entity type: ");
}

// Unlike the enums above, this one has no NONE: 0 is EMAIL.
std::string to_string(SigchainAppKeyIndex index) {
  return EnumName(index, {"EMAIL", "VOICEMAIL", "APPLICATION_2", "APPLICATION_3"},
                  "<unknown sigchain appkey index: ");
}

std::string to_string(orvaned::v1::SigchainToken_TokenType type) {
  return EnumName(
      type,
      {"WAK", "MEETING_TOKEN", "EMAIL_SENDER_TOKEN", "EMAIL_RECIPIENT_TOKEN", "DEVICE_AUTH_TOKEN",
       "SIGCHAIN_VIEWER_TOKEN", "ACCOUNT_MONITOR_TOKEN", "INTERNAL_ACCOUNT_MONITOR_TOKEN"},
      "<Invalid TokenType value: ");
}

std::string to_string(client::SigchainInboxItem_ItemType type) {
  return EnumName(
      type,
      {"SigchainInboxItem_ItemType_UNKNOWN", "SigchainInboxItem_ItemType_EMAIL",
       "SigchainInboxItem_ItemType_ACCOUNT", "SigchainInboxItem_ItemType_REVIEWNEEDED",
       "SigchainInboxItem_ItemType_NEW_PUK", "SigchainInboxItem_ItemType_DEVICE_APPROVED"},
      "<unknown item type: ");
}

// The known numbers are not adjacent: 1 lies between them and prints as "<unknown Cloud ID: 1>".
std::string cloud_id_to_string(uint32_t cloud_id) {
  if (cloud_id == kCommercialCloudId) return "COMMERCIAL";
  if (cloud_id == kGovernmentCloudId) return "GOVERNMENT";
  return StrCat("<unknown Cloud ID: ", cloud_id, ">");
}

// GROUP_DIR is given as the highest known type: 8 is accepted and 9 becomes NONE. A type added
// after it has to take its place here, or it would be read as NONE.
ChainType parse_chain_type(int64_t number) {
  return detail::EnumOrZero(number, ChainType::GROUP_DIR);
}

KeyEntityType parse_key_entity_type(int64_t number) {
  return detail::EnumOrZero(number, KeyEntityType::DEVICE);
}

// Matches by name, so the two enums need not share their numbers. A value that names no member
// type, such as 7, throws and does not pass for NONE.
KeyEntityType KeyEntityTypeFromGroupMemberType(GroupMemberType type) {
  if (type == GroupMemberType::NONE) return KeyEntityType::NONE;
  if (type == GroupMemberType::USER) return KeyEntityType::USER;
  if (type == GroupMemberType::GROUP) return KeyEntityType::GROUP;
  OV_THROW(kGeneric, kNone, "programming error, no valid KeyEntityType for given GroupMemberType ",
           type);
}

// Only NONE and EMAIL exist on both sides. The function below is the inverse and has to be
// extended together with this one.
EntityIdentityType EntityIdentityTypeFromChainType(ChainType type) {
  if (type == ChainType::NONE) return EntityIdentityType::NONE;
  if (type == ChainType::EMAIL) return EntityIdentityType::EMAIL;
  OV_THROW(kGeneric, kNone, "programming error, no valid EntityIdentityType for given ChainType ",
           type);
}

ChainType chain_type_from_entity_identity_type(EntityIdentityType type) {
  if (type == EntityIdentityType::NONE) return ChainType::NONE;
  if (type == EntityIdentityType::EMAIL) return ChainType::EMAIL;
  OV_THROW(kGeneric, kNone, "programming error, no valid ChainType for given EntityIdentityType ",
           type);
}

// A type number that is not known becomes NONE without an error. The original number is lost:
// converting the member back writes the number of NONE.
GroupMember GroupMemberFromProto(const orvaned::v1::GroupMember& message) {
  return {message.id(), parse_group_member_type(message.type().value())};
}

orvaned::v1::GroupMember GroupMemberToProto(const GroupMember& member) {
  orvaned::v1::GroupMember message;
  message.set_id(member.id);
  message.mutable_type()->set_value(static_cast<int64_t>(member.type));
  return message;
}

// The link type is a plain number because it may be one that LinkType does not name.
UnsupportedSigchainError::UnsupportedSigchainError(int64_t link_type, ChainType chain_type)
    : InternalError(ErrorCode::kInvalidSigchain,
                    StrCat("unsupported link type ", link_type, " on chain type ", chain_type)) {}

}  // namespace orvane
