#pragma once

#include "orvane/errors.h"

namespace orvane {

// What every service answers to a request that comes before its sign-in has completed.
inline ErrorDesc NotSignedIn() {
  return ErrorDesc(ErrorCode::kUninitialized,
                   "library uninitialized: Init and InitUserPersistentAuth have not been called");
}

}  // namespace orvane
