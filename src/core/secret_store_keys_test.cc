#include "core/secret_store_keys.h"

#include <gtest/gtest.h>

#include "orvane/options.h"

namespace orvane {
namespace {

// The digests were computed with sha256sum.
TEST(SecretStoreKeys, NamesNeverChange) {
  const UserID uid("u1");
  InitUserPersistentAuthOptions normal, anonymous, ephemeral;
  anonymous.is_anonymous = true;
  ephemeral.is_ephemeral = true;

  EXPECT_EQ(getSecretStoreKeyForDeviceKey(uid, "hwid-p2", normal),
            "WDK2:31aaad68b54e0eadaf8ad3ec1c863b2185ead36c9073dc84bd865aaa40dd414f");
  EXPECT_EQ(getSecretStoreKeyForDeviceKey(uid, "hwid-p2", anonymous),
            "WDK2:4ac08cef11314290ab595f826ffab6ee3185c38e31904e1a0aa74eb2e995e791");
  EXPECT_EQ(getPhase1SecretStoreKeyForDeviceKey(uid, "hw", ephemeral),
            "WDK1:3043ae71dedf826819fda168ff960b38a77e7707fb596ac7c71b69dcd71d3da9");
  EXPECT_EQ(getPhase1SecretStoreKeyForDeviceKeyV2(uid, normal),
            "WDK1:ce02b346b9531bfcc6fa67884241c2837a86e18c32ba068e2d87e3989953a340");
  EXPECT_EQ(getSecretStoreKeyForIdpDetails(uid),
            "WIDPD:ce02b346b9531bfcc6fa67884241c2837a86e18c32ba068e2d87e3989953a340");

  EXPECT_TRUE(getDedicatedSecretStoreKeyForDeviceKey(uid, normal) == uid);
  EXPECT_FALSE(getDedicatedSecretStoreKeyForDeviceKey(uid, anonymous));
  EXPECT_FALSE(getDedicatedSecretStoreKeyForDeviceKey(uid, ephemeral));
}

}  // namespace
}  // namespace orvane
