// The refusals that several files of this folder share.

#pragma once

#include <string>
#include <string_view>

#include "core/chain_types.h"
#include "core/exceptions.h"

namespace orvane {

inline ClientException UserKeyError(const std::string& message, int code = ErrorCode::kGeneric) {
  return ClientException(code, message, ExtCode::kUserKeys);
}

inline ClientException GroupKeyError(const std::string& message) {
  return ClientException(ErrorCode::kGeneric, message, ExtCode::kGroupKeys);
}

// A user's mail keys come from the mail seed. The EMAIL slot is advertised, but nothing that is
// encrypted for it could be read.
inline void RefuseEmailSlot(SigchainAppKeyIndex slot, const std::string& operation) {
  if (slot == SigchainAppKeyIndex::EMAIL) {
    throw UserKeyError(operation + ": BUG: used EMAIL appkey in " + operation);
  }
}

}  // namespace orvane
