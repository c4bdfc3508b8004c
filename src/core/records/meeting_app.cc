#include "orvane/meeting_app.h"

namespace orvane {

bool IDPShouldReauthenticateOnError(int code) {
  return code == ErrorCode::kIdpAccessTokenInvalid || code == ErrorCode::kIdTokenInvalid;
}

}  // namespace orvane
