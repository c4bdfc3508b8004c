// A device key at rest: in a box on the device, under a key-wrapping key (KWK) that only the key
// server keeps.

#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/logging.h"
#include "keys/device_key.h"
#include "keys/secret_key.h"
#include "keys/secret_key_seed.h"

namespace orvane {

class GlobalContext;

namespace key_wrapping {

std::string Wrap(const DeviceKey& key, const SecretKeySeedBase& kwk,
                 SecretKey::Algorithm algorithm);

// Nothing, after a line to `logger`, if the box does not open or holds a key of a superseded kind.
std::optional<DeviceKey> Unwrap(const ContextPtr& ctx, const LabelingLogger& logger, ByteView box,
                                const SecretKeySeedBase& kwk, SecretKey::Algorithm algorithm);

// The same without the line: for a box that need not open.
std::optional<DeviceKey> TryUnwrap(ByteView box, const SecretKeySeedBase& kwk,
                                   SecretKey::Algorithm algorithm);

// Asks the key server for the KWK of the device whose id is given in hex. One that it does not have
// is an HTTPResponseException (kNotFound).
SecretKeySeedBase Fetch(const ContextPtr& ctx, const GlobalContext& gctx,
                        const std::string& device_id);

// Throws unless there is a key-server client to take a new key.
void RequireKeyServer(const GlobalContext& gctx);

}  // namespace key_wrapping
}  // namespace orvane
