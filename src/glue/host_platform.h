// The host's base libraries, over the Kvq::IHostPlatform that it has set. All thread-safe.

#pragma once

#include <string>
#include <string_view>

#include "orvane/logging.h"
#include "orvane/module/kvq.h"

namespace Kvq {

void SetHostPlatform(IHostPlatform* platform);

// Without a platform these give an empty path, null and false.
CStringT GetSpecialDirectory(SpecialDirectory directory);
IDedicatedSecretStore* GetDedicatedSecretStoreImpl();
bool kvq_safe_path(const CStringT& path);

void RegisterMessageSchema(const MessageSchema& schema);

// A random GUID, in upper case and in braces.
CStringT NewGuid();

}  // namespace Kvq

namespace Drovik {

// Of the file at `path`, in lower-case hex; empty if it cannot be read.
Kvq::CStringT CalculateMd5(const Kvq::CStringT& path);

}  // namespace Drovik

namespace tvb {

// Writes a line of the library to the host's memory log, if its level is the informational one.
void WriteMemoryLog(std::string_view prefix, const std::string& line, orvane::LogLevel level);

}  // namespace tvb
