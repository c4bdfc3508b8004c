#pragma once

#include "schema.h"

namespace orvane::woof_plugin {

// Adds DropUnknownFields to the generated class of every message of the file. It discards the
// fields that this build does not know, in the message and in every message it holds, so that what
// is copied out of a parsed answer carries nothing that no hash covers and no check bounds.
void WriteDropUnknownMembers(const FileDescriptor& file, GeneratorContext& context);

}  // namespace orvane::woof_plugin
