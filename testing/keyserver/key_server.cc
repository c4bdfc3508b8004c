#include "testing/keyserver/key_server.h"

#include <algorithm>

#include "crypto/random.h"
#include "orvane/settings.h"
#include "testing/keyserver/records.h"

namespace orvane::test {

KeyServer::KeyServer(const KeyServerOptions& options)
    : ApiServer(options.address, options.clock),
      clock_(options.clock),
      cloud_id_(options.cloud_id),
      sharing_secret_(wexabox::random::random_secret()),
      records_(std::make_unique<Records>()) {
  Settings settings = *GetSettings();
  settings.trust_anchors_pem += identity_.RootPEM();
  SetSettings(std::move(settings));

  addDeviceKeyEndpoints();
  addMeetingSigningEndpoints();
  addChainFetchEndpoints();
  addLinkPostEndpoints();
  addLookupEndpoints();
  addAdminEndpoints();
  addAttestationEndpoints();
}

KeyServer::~KeyServer() = default;

KeyServer::Snapshot KeyServer::Save() const {
  const auto held = lock();
  return std::make_shared<const Records>(*records_);
}

void KeyServer::Restore(const Snapshot& snapshot) {
  const auto held = lock();
  *records_ = *snapshot;
}

int64_t KeyServer::nextLinkTime() {
  last_link_time_ = std::max(last_link_time_ + 1, ToUnixNanos(clock_->UTCnow()));
  return last_link_time_;
}

}  // namespace orvane::test
