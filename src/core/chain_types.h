// The kinds of chains, links, signatures and key owners. Their numbers are signed into links.

#pragma once

#include <cstdint>
#include <string>

#include "core/exceptions.h"

namespace orvaned::v1 {
class GroupMember;
enum SigchainToken_TokenType : int;
}  // namespace orvaned::v1

namespace client {
enum SigchainInboxItem_ItemType : int;
}

namespace orvane {

struct GroupMember;
enum class GroupMemberType : int64_t;
enum class EntityIdentityType : int64_t;

enum class ChainType : int64_t {
  NONE = 0,
  USER = 1,
  EMAIL = 2,
  ACCOUNT = 3,
  ADN = 4,
  MEMBERSHIP = 5,
  GROUP = 6,
  GROUPKEYS = 7,
  GROUP_DIR = 8,
};

enum class LinkType : int64_t {
  NONE = 0,
  USER_ROOT = 1,
  USER_DEVICE_ADD = 2,
  USER_DEVICE_APPROVE = 3,
  USER_DEVICE_REVOKE = 4,
  USER_DEVICE_ROTATE = 5,
  USER_PER_USER_KEY_ROTATE = 6,
  USER_EMAIL_CHANGE = 7,
  USER_ACCOUNT_CHANGE = 8,
  USER_DEVICE_RENAME = 9,
  ADN_ROOT = 10,
  ADN_ACCOUNT_ID_CHANGE = 11,
  ACCOUNT_ROOT = 12,
  ACCOUNT_ADN_CHANGE = 13,
  ACCOUNT_IDP_CHANGE = 14,
  MEMBERSHIP_ROOT = 15,
  MEMBERSHIP_CHANGE_MEMBERS = 16,
  EMAIL_ROOT = 17,
  EMAIL_ID_CHANGE = 18,
  ACCOUNT_SETTINGS = 19,
  ACCOUNT_ESCROW_ADMIN = 30,
  USER_DEVICE_ADD_AND_APPROVE = 31,
  USER_SET_LOCKDOWN = 32,
};

// In what capacity a key signs a link.
enum class SigType : int64_t { NONE = 0, INTRODUCING = 1, PREVIOUSLY_VALID = 2, ESCROW_ADMIN = 3 };

// Who owns a key.
enum class KeyEntityType : int64_t { NONE = 0, USER = 1, GROUP = 2, DEVICE = 3 };

// The application that a key derived from a per-user key is for.
enum class SigchainAppKeyIndex : uint64_t {
  EMAIL = 0,
  VOICEMAIL = 1,
  APPLICATION_2 = 2,
  APPLICATION_3 = 3,
};

inline constexpr uint32_t kCommercialCloudId = 0;
inline constexpr uint32_t kGovernmentCloudId = 2;

std::string to_string(ChainType type);
std::string to_string(LinkType type);
std::string to_string(SigType type);
std::string to_string(KeyEntityType type);
std::string to_string(SigchainAppKeyIndex index);
std::string to_string(orvaned::v1::SigchainToken_TokenType type);
std::string to_string(client::SigchainInboxItem_ItemType type);
std::string cloud_id_to_string(uint32_t cloud_id);

// NONE for a number that names no type.
ChainType parse_chain_type(int64_t number);
KeyEntityType parse_key_entity_type(int64_t number);

// NONE stays NONE. These throw ClientException for a type that has no counterpart.
KeyEntityType KeyEntityTypeFromGroupMemberType(GroupMemberType type);
EntityIdentityType EntityIdentityTypeFromChainType(ChainType type);
ChainType chain_type_from_entity_identity_type(EntityIdentityType type);

GroupMember GroupMemberFromProto(const orvaned::v1::GroupMember& message);
orvaned::v1::GroupMember GroupMemberToProto(const GroupMember& member);

// A chain holds a link that this version does not know and may not skip.
class UnsupportedSigchainError : public InternalError {
 public:
  UnsupportedSigchainError(int64_t link_type, ChainType chain_type);
};

}  // namespace orvane
