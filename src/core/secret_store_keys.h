// The names under which secrets lie in the host's stores. Changing any byte of their construction
// orphans every secret that is already stored.

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvane/ids.h"

namespace orvane {

struct InitUserPersistentAuthOptions;

// The prefix, ":" and a hash of the user id, the suffix and whether the user is anonymous or
// ephemeral. The user id does not show.
std::string getSecretStoreKeyForPrefix(std::string_view prefix, const UserID& uid,
                                       std::string_view suffix,
                                       const InitUserPersistentAuthOptions& options);

std::string getPhase1SecretStoreKeyForDeviceKey(const UserID& uid, std::string_view hardware_id,
                                                const InitUserPersistentAuthOptions& options);
std::string getPhase1SecretStoreKeyForDeviceKeyV2(const UserID& uid,
                                                  const InitUserPersistentAuthOptions& options);
std::string getSecretStoreKeyForDeviceKey(const UserID& uid, std::string_view suffix,
                                          const InitUserPersistentAuthOptions& options);
std::string getSecretStoreKeyForIdpDetails(const UserID& uid);

// The dedicated store is keyed by the user id itself. Anonymous and ephemeral users have no entry.
std::optional<UserID> getDedicatedSecretStoreKeyForDeviceKey(
    const UserID& uid, const InitUserPersistentAuthOptions& options);

}  // namespace orvane
