// The steps of setting up a user's GlobalContext that are the same for a signed-in user, an escrow
// administrator and an escrowee.

#pragma once

#include <string>

#include "core/context.h"
#include "core/logging.h"

namespace orvane {

class GlobalContext;
class GlobalContextWithDeviceKey;
class ICurly;

// An empty token is used all the same: it is for the key server to refuse it.
void LogIfTokenEmpty(const LabelingLogger& logger, const char* function, const ContextPtr& ctx,
                     const std::string& access_token);

// Makes the key-server client, which borrows `curly`, or updates the one that is there.
void ConnectToKeyServer(GlobalContext* gctx, ICurly* curly, const std::string& access_token,
                        const std::string& address);

// Opens the database in `data_dir`, under the device key that `user` must have by now, and installs
// what finds other users and their keys. What is there already stays, so a failed attempt can be
// repeated.
void OpenUserData(const ContextPtr& ctx, const GlobalContextWithDeviceKey& user,
                  const std::string& data_dir);

}  // namespace orvane
