#include "orvane/options.h"

#include "core/str_cat.h"

namespace orvane {

std::string to_string(const InitUserPersistentAuthOptions& options) {
  return StrCat("Meeting opts: is_ephemeral: ", options.is_ephemeral,
                " is_anonymous: ", options.is_anonymous,
                " is_guest_retry: ", options.is_guest_retry, " hide_email: ", options.hide_email,
                " EmailOpts: ***** ServiceOpts: device_name: ", options.device_name,
                " device_type: ", options.device_type, " reason: ", options.reason,
                " enable_pqc: ", options.enable_pqc);
}

}  // namespace orvane
