// Announcing a device key to the key server, and forgetting it locally.

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "keys/device_key.h"
#include "keys/secret_key_seed.h"
#include "orvane/ids.h"
#include "orvane/options.h"
#include "proto/orvaned/v1/fwd.h"

namespace orvane {

class GlobalContext;

// Takes the place of the hardware id in the secret-store name of the sigchain's device key.
inline constexpr std::string_view kPhase2DeviceKeySuffix = "hwid-p2";

// The request, signed with `key`, that registers it for the signed-in user's device `device_id`
// (in hex). It holds the key-wrapping key `kwk` and the access token in the clear.
orvaned::v1::PostDeviceKeyRequest MakeDeviceKeyRequest(const GlobalContext* gctx,
                                                       const std::string& device_id,
                                                       const DeviceKey& key,
                                                       const SecretKeySeedBase& kwk,
                                                       bool is_ephemeral, bool is_anonymous);

// Registers the device key of `ctx` under a throwaway device id. Throws unless `options` are those
// of an ephemeral or anonymous user.
void PostGuestDeviceKey(const ContextPtr& ctx, const GlobalContext* gctx,
                        const InitUserPersistentAuthOptions& options);

// Deletes from the host's secret stores the device key of `uid`: with `phase2` the one of the
// sigchain, together with the identity-provider details, otherwise the one for meetings. A failed
// delete is thrown, as a ClientException (kDeviceKeyNotCleared), only after all the others have
// been tried. The entry named `kept`, if any, is left as it is.
void ClearDeviceKeyForUser(const ContextPtr& ctx, const GlobalContext* gctx, const UserID& uid,
                           bool phase2, const std::string& kept = {});

// Deletes one entry of a device key, and says why it may still be there, if it may. A store that
// throws, or a main thread that does not come in time, may keep it as surely as one that answers
// that it does. A cancellation is thrown.
std::optional<std::string> DeleteDeviceKeyEntry(const ContextPtr& ctx, const GlobalContext* gctx,
                                                const std::string& key,
                                                const std::optional<UserID>& dedicated_store_user);

// 16 random bytes.
OVDeviceID GenerateOVDeviceID();

}  // namespace orvane
