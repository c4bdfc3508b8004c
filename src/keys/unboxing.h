#pragma once

#include <functional>
#include <gsl/pointers>
#include <map>
#include <memory>
#include <vector>

#include "keys/device_key.h"
#include "keys/generic_box.h"
#include "keys/seed_box.h"
#include "keys/unboxing_tracker.h"
#include "orvane/errors.h"

namespace orvane {

using VerifiedKeyPtr = gsl::not_null<std::shared_ptr<IVerifiedSigchainEntityKey>>;
using UnboxedKeys = std::map<UnboxingTracker::SigchainKeyIdentifier, UnverifiedKeyPtr>;

// Answers for the keys that the caller already trusts.
using KeyGetterForUnbox =
    std::function<ErrorOrResult<VerifiedKeyPtr>(const UnboxingTracker::SigchainKeyIdentifier&)>;

// Returns every key that can be reached from the getter's keys through `boxes`, in whatever order
// they come. A box that does not open only leaves its keys out; one that does not even name its
// receiver throws. Of two keys under one identifier, the first unboxed stays.
UnboxedKeys Unbox(const std::vector<GenericBox>& boxes, const KeyGetterForUnbox& key_getter);

KeyGetterForUnbox MakeDeviceKeyGetterForUnbox(std::vector<DeviceKey> device_keys);

}  // namespace orvane
