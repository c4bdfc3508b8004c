/*
 * Converts the raw type numbers in messages to enumerations, and to text for messages. The
 * conversions throw on a number out of range, while the text forms fall back to its digits.
 */
#include "sigchain/link_types.h"

#include "core/exceptions.h"

namespace orvane::sigchain_utils {
namespace {

bool is_chain_type(int64_t value) {
  // The bound is the last chain type accepted: a type numbered after GROUP_DIR is rejected until
  // this line changes.
  return value >= 0 && value <= static_cast<int64_t>(ChainType::GROUP_DIR);
}

bool is_link_type(int64_t value) {
  // Zero passes, and the same holds for link types after USER_SET_LOCKDOWN.
  return value >= 0 && value <= static_cast<int64_t>(LinkType::USER_SET_LOCKDOWN);
}

}  // namespace

ChainType to_chain_type(const v1::ChainType& type) {
  if (!is_chain_type(type.value())) {
    OV_THROW(kGeneric, kInvalidChainValue, "invalid ChainType enum value: ", type.value());
  }
  return static_cast<ChainType>(type.value());
}

LinkType to_link_type(int64_t type) {
  if (!is_link_type(type)) {
    OV_THROW(kGeneric, kInvalidChainValue, "invalid LinkType enum value: ", type);
  }
  return static_cast<LinkType>(type);
}

LinkType to_link_type(const v1::LinkType& type) { return to_link_type(type.value()); }

std::string chain_type_pb_to_string(const v1::ChainType& type) {
  // The range is tested first so that naming a bad value in an error cannot itself throw for its
  // range.
  return is_chain_type(type.value()) ? to_string(to_chain_type(type))
                                     : std::to_string(type.value());
}

std::string link_type_pb_to_string(const v1::LinkType& type) {
  return is_link_type(type.value()) ? to_string(to_link_type(type)) : std::to_string(type.value());
}

}  // namespace orvane::sigchain_utils
