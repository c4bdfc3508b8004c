#pragma once

#include "storage/load_user_arg.h"

namespace orvane::wmail {

// Adds a request made from KeyFindOptions. If the batch has one for that user already, that one is
// tightened until it demands whatever either of them does, and keeps its token if it has one.
void AddOrTighten(BatchLoadUserArgs& batch, const LoadUserArg& arg);

}  // namespace orvane::wmail
