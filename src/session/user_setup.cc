/*
 * Brings a user's GlobalContext to the point where it can reach the key server and read local
 * data. ConnectToKeyServer makes or updates the client, and OpenUserData opens the database before
 * it installs the loaders and the email key finder. The steps share only the GlobalContext, and
 * what they find there decides what is still to be made.
 */
#include "session/user_setup.h"

#include <memory>

#include "device/global_context_with_device_key.h"
#include "device/phase2_device_key_poster.h"
#include "loader/reloading_user_loader.h"
#include "mail/finder/entity_info_cache.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "net/rest_orvaned_client.h"

namespace orvane {

void LogIfTokenEmpty(const LabelingLogger& logger, const char* function, const ContextPtr& ctx,
                     const std::string& access_token) {
  if (access_token.empty()) OV_LOG_AS(logger, function, ctx, kError, "Passed an empty WAK");
}

void ConnectToKeyServer(GlobalContext* gctx, ICurly* curly, const std::string& access_token,
                        const std::string& address) {
  if (!gctx->HasOVClient()) {
    gctx->setOVClient(std::make_shared<RESTOrvanedClient>(gctx, address, access_token, curly));
    return;
  }
  // The client object stays the same, so whoever already holds it sees the new token and address.
  // `curly` is not used on this path.
  const std::shared_ptr<IOrvanedClient> client = gctx->GetOVClient();
  client->UpdateAccessToken(access_token);
  client->UpdateAddress(address);
}

void OpenUserData(const ContextPtr& ctx, const GlobalContextWithDeviceKey& user,
                  const std::string& data_dir) {
  GlobalContext* const gctx = user.GetGlobalContext();
  // The poster knows whether a rotation has left the file under the key before.
  auto* const poster = gctx->HasDeviceKeyPoster()
                           ? dynamic_cast<Phase2LocalDeviceKeyPoster*>(gctx->GetDeviceKeyPoster())
                           : nullptr;
  bool rotated = false;
  if (!gctx->HasDBConn()) {
    if (poster) {
      rotated = poster->OpenDatabase(ctx, *user.GetDeviceKeyProvider(), data_dir);
    } else {
      // Also taken when the poster is of another type, for which the cast gives null.
      gctx->setDB(user.GetDeviceKeyProvider(), data_dir);
    }
  }
  if (!gctx->HasUserLoader()) {
    gctx->setEntityInfoCache(std::make_shared<wmail::EntityInfoCache>(gctx));
  }
  InstallLoaders(gctx);
  // `rotated` can be true only if the poster opened the database, so `poster` is not null here.
  if (rotated) poster->RefreshAfterRotation(ctx->CloneWithDeviceKey(user.GetDeviceKeyProvider()));
  if (!gctx->HasEmailKeyFinder()) {
    gctx->setEmailKeyFinder(std::make_shared<wmail::SigchainEmailKeyFinder>(gctx));
  }
}

}  // namespace orvane
