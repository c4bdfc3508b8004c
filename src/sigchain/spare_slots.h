// Values that were added to messages after their layout was fixed travel in `spare_fields`. These
// positions are hashed and signed, and must not change.

#pragma once

#include <string>
#include <utility>

#include "proto/woof_spare_fields/spare_fields.pb.h"

namespace orvane::sigchain_utils::spare {

using Fields = woof_spare_fields::WOOFSpareFields;

// One element of one of the lists. An element that is not there reads as empty or 0.
template <typename Value, typename List>
struct Slot {
  Value get(const Fields& fields) const {
    const List& list = (fields.*read)();
    return index < list.size() ? list[index] : Value();
  }

  // The elements before it are filled with empty values, which are hashed too.
  void set(Fields* fields, Value value) const {
    List& list = *(fields->*write)();
    while (list.size() <= index) list.Add(Value());
    list[index] = std::move(value);
  }

  const List& (Fields::*read)() const;
  List* (Fields::*write)();
  int index;
};

using StringSlot = Slot<std::string, google::protobuf::RepeatedPtrField<std::string>>;
template <typename Number>
using NumberSlot = Slot<Number, google::protobuf::RepeatedField<Number>>;

constexpr StringSlot bytes_at(int index) {
  return {&Fields::spare_bytes, &Fields::mutable_spare_bytes, index};
}

// In a key bag.
inline constexpr StringSlot kDevicePQKeyHash = bytes_at(0);

// In the annex of a per-user key.
inline constexpr StringSlot kPQPartHash = bytes_at(0);

// In the links that add an escrow device or rotate its key; the generation only in the latter.
inline constexpr StringSlot kEscrowAdminTail = bytes_at(0);
inline constexpr NumberSlot<uint32_t> kEscrowAdminPUKGeneration{&Fields::spare_uint32,
                                                                &Fields::mutable_spare_uint32, 0};

// In a per-user key rotation.
inline constexpr StringSlot kDivulgedCommitment = bytes_at(1);  // a serialized Commitment
inline constexpr StringSlot kEscrowAdminKID = bytes_at(2);
inline constexpr StringSlot kEscrowAdminID{&Fields::spare_string, &Fields::mutable_spare_string, 2};
inline constexpr NumberSlot<int64_t> kEscrowAdminType{&Fields::spare_int64,
                                                      &Fields::mutable_spare_int64, 2};

}  // namespace orvane::sigchain_utils::spare
