#pragma once

#include "schema.h"

namespace orvane::woof_plugin {

// Adds WoofHashInner to the generated class of each message that proto/woof/options.proto marks as
// hashed. Throws std::invalid_argument if the hash has no rule for one of its fields: leaving that
// field out silently would leave it unsigned.
void WriteHashMembers(const FileDescriptor& file, GeneratorContext& context);

}  // namespace orvane::woof_plugin
