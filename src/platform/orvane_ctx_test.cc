/*
 * Checks that certificate names follow the kind of server, and that a context keeps the settings
 * it was made with when the process-wide ones are replaced.
 */
#include "platform/orvane_ctx.h"

#include <gmock/gmock.h>

namespace wContext {
namespace {

using ::testing::ElementsAre;

TEST(OrvaneCtx, CertificateNamesFollowTheKindOfServerInTheSettingsOfItsTime) {
  orvane::SetSettings({.gov_domains = {"state.test"},
                       .server_key_cert_names = {"commercial"},
                       .gov_server_key_cert_names = {"government"},
                       .dev_server_key_cert_names = {"development"}});
  const OrvaneCtx ctx = OrvaneCtx::Get();
  // Replaced after the snapshot was taken: the expectations on `ctx` below still need the old
  // settings.
  orvane::SetSettings({});

  EXPECT_THAT(ctx.GetServerKeysPossibleCertNames("https://a.test", false),
              ElementsAre("commercial"));
  EXPECT_THAT(ctx.GetServerKeysPossibleCertNames("https://a.state.test:443", false),
              ElementsAre("government"));
  EXPECT_THAT(ctx.GetServerKeysPossibleCertNames("https://a.state.test", true),
              ElementsAre("development"));
  // A new snapshot sees the emptied settings, where no domain can match.
  EXPECT_FALSE(OrvaneCtx::Get().IsGovAddress("https://a.state.test"));
}

}  // namespace
}  // namespace wContext
