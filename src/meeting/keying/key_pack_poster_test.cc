/*
 * Checks how posting a key pack ends against a test server that records and can alter its replies.
 * The cases are a successful post, garbled reads of the published pack, bindings that do not
 * verify, and a meeting or worker that has stopped. The tests set up the disturbance first, post,
 * and then compare the calls the server counted, the entries on the board, and the aborts and app
 * errors noted for the peer.
 */
#include "meeting/keying/key_pack_poster.h"

#include <gmock/gmock.h>

#include "idp/idp_manager.h"
#include "testing/keying/peer.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kEndpoint[] = "signKeyForMeeting";

class KeyPackPosterTest : public ::testing::Test {
 protected:
  Venue venue_;
  Peer alice_{venue_, "alice"};
};

TEST_F(KeyPackPosterTest, PublishesChallengePackAndMappingAndPassesOnTheServersExtras) {
  InitUserPersistentAuthOptions options;
  IdentityAttestationOptions& idp = options.identity_attestation;
  idp.email = idp.idp_domain = idp.adn = idp.idp_snapshot_path = "set";
  GlobalContext& gctx = alice_.client.gctx;
  gctx.setInitAuthOptions(options);
  gctx.setIdpManager(std::make_shared<IdpManager>(&gctx, alice_.client.curly, ""));
  venue_.server.Tamper<v1::SignKeyForMeetingResponse>(kEndpoint, [](auto& response) {
    response.add_cached_attestation_types(static_cast<v1::CachedIDPAttestationType>(2));
  });

  // With a null store the poster does not read the pack back, so the test fetches it itself
  // through `packs` below.
  const auto posted = alice_.poster.Post(alice_.Ctx(), *alice_.worker, nullptr, /*is_leader=*/true);
  const auto& result = posted->WaitForResolveAndGet(alice_.Ctx());
  EXPECT_TRUE(venue_.server.Requests<v1::SignKeyForMeetingRequest>(kEndpoint).at(0).is_leader());
  EXPECT_EQ(result.identity_sharing_key.key(),
            venue_.server.IdentitySharingKey(UserID("alice"), "alice"));
  EXPECT_EQ(result.cached_attestation_types.printf(), "[email:true,name:false]");
  EXPECT_TRUE(alice_.challenger.HasPostedInitial());

  const VerifiedKeyPack pkp = alice_.packs.GetForMeetingParticipant(alice_.Ctx(), alice_.me);
  EXPECT_TRUE(pkp.id_visibility.visible);
  EXPECT_EQ(pkp.id_info.cloud_id, alice_.client.Api().GetCloudID());
  // The board key is 20 characters of the printed hash, taken after its first two. The value
  // stored there is a single byte 1 followed by the serialized pack.
  const std::string key = pkp.hash.toString().substr(2, 20);
  EXPECT_EQ(venue_.RawValue(key), Concat({"\1", result.pkp.SerializeAsString()}));
}

TEST_F(KeyPackPosterTest, AFailedFetchBackDoesNotAnnounceASecondPack) {
  // Seven garbled reads and a good eighth still count as success. Only the read is repeated: one
  // board entry and one signing call remain.
  alice_.reads_to_garble = 7;
  alice_.PostKeyPack();
  EXPECT_EQ(alice_.reads, 8);
  EXPECT_THAT(venue_.board.Entries(), SizeIs(1));
  EXPECT_EQ(venue_.server.CallCount(kEndpoint), 1u);
  EXPECT_THAT(alice_.aborts.Entries(), IsEmpty());
}

TEST_F(KeyPackPosterTest, AbortsTheMeetingAfterEightBindingsThatDoNotVerify) {
  // Flipping one bit keeps the signature's length but breaks the binding. Each of the eight
  // attempts asks the server again, and none gets as far as publishing.
  venue_.server.Tamper<v1::SignKeyForMeetingResponse>(
      kEndpoint, [](auto& response) { response.mutable_sig()->mutable_sig()->front() ^= 1; });
  EXPECT_THROW(alice_.PostKeyPack(), ClientException);
  EXPECT_EQ(venue_.server.CallCount(kEndpoint), 8u);
  EXPECT_THAT(venue_.board.Entries(), IsEmpty());
  EXPECT_THAT(alice_.aborts.Entries(), ElementsAre(StartsWith("failed to post pkp: ")));
  EXPECT_EQ(alice_.client.app.errors.size(), 1u);
}

TEST_F(KeyPackPosterTest, EndsQuietlyWhenTheMeetingIsLeft) {
  alice_.setter.Shutdown();
  EXPECT_THAT([&] { alice_.PostKeyPack(); }, ThrowsError(ErrorCode::kMeetingShutdown));
  // A stopped worker makes posting throw as well, and the checks below cover both endings: neither
  // aborts the meeting nor shows the app an error.
  alice_.worker->Stop();
  EXPECT_THROW(alice_.PostKeyPack(), std::runtime_error);
  EXPECT_THAT(alice_.aborts.Entries(), IsEmpty());
  EXPECT_TRUE(alice_.client.app.errors.empty());
}

}  // namespace
}  // namespace orvane::test
