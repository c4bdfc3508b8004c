#pragma once

#include <vector>

#include "schema.h"

namespace orvane::woof_plugin {

// Writes a fwd.h into each folder of `files` that declares all the messages of that folder. A
// header that only names messages includes it in place of their far costlier definitions.
void WriteForwardHeaders(const std::vector<const FileDescriptor*>& files,
                         GeneratorContext& context);

}  // namespace orvane::woof_plugin
