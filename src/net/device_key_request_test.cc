#include "net/device_key_request.h"

#include "core/secret_store_keys.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "testing/client/client_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;

class DeviceKeyRequestTest : public ClientFixture {
 protected:
  void Clear(bool phase2) { ClearDeviceKeyForUser(alice_.Ctx(), &alice_.gctx, uid_, phase2); }
};

TEST_F(DeviceKeyRequestTest, APostedKeyWrappingKeyComesBack) {
  const auto kwk = SecretKeySeedBase::KeyGen();
  auto request =
      MakeDeviceKeyRequest(&alice_.gctx, "00ff", DeviceKey::KeyGen(false), kwk, false, false);
  alice_.Api().PostDeviceKey(alice_.Ctx(), request);
  EXPECT_EQ(alice_.Api().GetKeyWrappingKey(alice_.Ctx(), "00ff").kwk().key(),
            ToString(kwk.SeedBytes()));

  request.mutable_device_id()->set_device_id("1111");
  EXPECT_THAT([&] { alice_.Api().PostDeviceKey(alice_.Ctx(), request); },
              ThrowsError(1, "bad signature"));
}

TEST_F(DeviceKeyRequestTest, OnlyAGuestPostsAsOne) {
  alice_.device_key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(false));
  alice_.Api().UpdateAccessToken("");
  EXPECT_THAT([&] { PostGuestDeviceKey(alice_.Ctx(), &alice_.gctx, {}); },
              ThrowsError(1, "do not suggest a guest"));
  PostGuestDeviceKey(alice_.Ctx(), &alice_.gctx, {.is_anonymous = true});

  const auto posts = server_.Requests<v1::PostDeviceKeyRequest>("deviceKey");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].has_access_token());
  EXPECT_TRUE(posts[0].is_anonymous());
  EXPECT_FALSE(posts[0].is_ephemeral());
  EXPECT_EQ(posts[0].device_id().device_id().size(), 32u);
}

TEST_F(DeviceKeyRequestTest, EachPhaseClearsItsOwnEntries) {
  const std::string meeting_key = getPhase1SecretStoreKeyForDeviceKeyV2(uid_, {});
  const StoreEntries::Map all = {
      {meeting_key, {1}},
      {getSecretStoreKeyForDeviceKey(uid_, machine_.hardware_id, {}), {1}},
      {getSecretStoreKeyForDeviceKey(uid_, "hwid-p2", {}), {1}},
      {getSecretStoreKeyForIdpDetails(uid_), {1}},
  };
  machine_.secrets.set_entries(all);
  ASSERT_THAT(machine_.dedicated_secrets.Set(uid_, {1}), Succeeds());

  Clear(/*phase2=*/false);
  EXPECT_EQ(machine_.secrets.entries().size(), 3u);
  EXPECT_FALSE(machine_.secrets.entries().contains(meeting_key));

  // A store that fails is reported, but only after the other one has been emptied.
  machine_.secrets.set_entries(all);
  machine_.dedicated_secrets.unreachable = true;
  EXPECT_THAT([&] { Clear(/*phase2=*/true); }, ThrowsError(1, ExtCode::kDeviceKeyNotCleared));
  EXPECT_THAT(machine_.secrets.entries(), ElementsAre(Key(meeting_key)));

  machine_.dedicated_secrets.unreachable = false;
  Clear(/*phase2=*/true);
  EXPECT_TRUE(machine_.dedicated_secrets.entries().empty());
}

}  // namespace
}  // namespace orvane::test
