// Peers must arrive at the same bytes. The expected values come from another implementation of the
// hashes, of HKDF and of Ed25519.

#include "sigchain/outer_link.h"

#include <gmock/gmock.h>

#include "core/hex.h"
#include "proto/client/announcement.pb.h"
#include "sigchain/access_token.h"
#include "sigchain/commitment.h"
#include "sigchain/user_link_maker.h"
#include "testing/chains/user_chain.h"

namespace orvane::test {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ThrowsMessage;
using namespace sigchain_utils;

TEST(WireFormatTest, SignatureAndLinkHash) {
  // A fixed seed gives the same signing key on every run, and Ed25519 signatures are
  // deterministic, so the signature itself can be compared. The Curve25519 pair is generated anew,
  // so no expected value may depend on it.
  const DeviceKey key(
      SigningKeyPair(wexabox::signing::generate_keypair_from_seed(std::string(32, 's'))),
      Curve25519KeyPair::KeyGen());
  v1::LinkHash prev;
  prev.set_hash(std::string(32, 'p'));
  v1::OuterLink outer;
  v1::LinkSignatures signatures, none;
  user_sigchain_maker::fill_outer_link_and_sig(&prev, 2, LinkType::USER_DEVICE_RENAME,
                                               ToArray<32>(std::string(32, 'b')), key,
                                               SigType::PREVIOUSLY_VALID, outer, signatures);

  EXPECT_EQ(hexEncode(signatures.signatures(0).sig().sig()),
            "99d3cc1f1cf49ab224d7df1757352df72f596ffad0bbd1bbf0c6b96b81c451d2"
            "316bfa26da970a4886129fd073c9433d526d29a6f99920046aa1c0a90c34c50d");
  EXPECT_EQ(hexEncode(get_link_hash(outer, &signatures).hash()),
            "cb59e87b0dc8ce2c075ef5d753e7a86cf12f79e6b88198951c947814a492a06a");
  // Empty signatures leave the header hashed alone, which is why the same header gives another
  // value here than above.
  EXPECT_EQ(hexEncode(get_link_hash(outer, &none).hash()),
            "9afb531d1ca89305f10680e9956f09ca49b8d720088e6406716a73732703df42");
}

TEST(WireFormatTest, Commitment) {
  v1::DeviceNamePreimage preimage;
  preimage.mutable_value()->set_name("abc");
  preimage.mutable_value()->mutable_version()->set_version(1);
  // The entropy is set by hand so that the commitment is the same on every run.
  preimage.mutable_entropy()->set_value(std::string(32, 'e'));

  EXPECT_EQ(hexEncode(commit(preimage).value()),
            "db41714106d768d9fdcae52bf5c6143f958a8650e3d5134184b159529c865118");
}

TEST(CommitmentTest, AMismatchGivesNothingOfThePreimageAway) {
  v1::DeviceNamePreimage preimage;
  preimage.mutable_value()->set_name("abc");
  v1::Commitment damaged = hide(preimage);
  // Flipping the lowest bit of the last byte is certain to change the value, so the check below
  // has to fail.
  damaged.mutable_value()->back() ^= 1;

  // The message must carry the label, but neither the entropy nor the hash of the value in hex.
  // This also needs hide to have set the entropy: an empty one would be found in every message.
  EXPECT_THAT([&] { check_commitment(damaged, preimage, v1::Seqno(), "device_name"); },
              ThrowsMessage<std::exception>(
                  AllOf(HasSubstr("invalid commitment for device_name"),
                        Not(HasSubstr(hexEncode(preimage.entropy().value()))),
                        Not(HasSubstr(hexEncode(woofSha256(preimage.value())))))));
}

TEST(WireFormatTest, MeetingAccessToken) {
  client::DeviceKeyAnnouncement announcement;
  // No other field of the announcement is set, so the expected token follows from these 64 bytes.
  announcement.set_server_sig(std::string(64, 'g'));

  EXPECT_EQ(derive_meeting_sigchain_access_token(announcement), "54aa053fc8933c22824ad9fe71f3d68e");
}

// Maker and verifier share the table of positions, so they would agree on a wrong one.
TEST(WireFormatTest, EscrowValuesInSpareFields) {
  UserChain admin("admin"), chain("ada");
  ChainDevice console("console"), laptop("laptop"), escrow("escrow", DeviceType::ESCROW_DEVICE);
  admin.Root(console);
  chain.Root(laptop);
  chain.AddAndApprove(laptop, escrow, {}, &admin);
  chain.RotateDevice(escrow, &admin, console.key);
  chain.RotatePUK(escrow, /*divulge=*/{1}, console.key);

  // The four steps on `chain` are read back as links 0 to 3, so index 2 is the device rotation and
  // 3 the PUK rotation. The admin's tail is read only now, so nothing may extend that chain after
  // the rotation.
  const auto rotation = ParseProtoOrThrow<v1::InnerLinkDeviceRotate>(chain.links()[2].inner());
  EXPECT_THAT(rotation.spare_fields().spare_uint32(), ElementsAre(1));
  EXPECT_THAT(rotation.spare_fields().spare_bytes(),
              ElementsAre(admin.state().GetTailHash().hash()));

  const v1::LinkGeneric& link = chain.links()[3];
  const auto spare = ParseProtoOrThrow<v1::InnerLinkPerUserKeyRotate>(link.inner()).spare_fields();
  // A spare value is known by its position alone, so lists are padded up to it: "admin" stands at
  // index 2 behind two fillers. In the bytes, the commitment to the divulged generations is at
  // index 1 and the console's signing key id at 2.
  EXPECT_THAT(spare.spare_int64(), ElementsAre(0, 0, 1));
  EXPECT_THAT(spare.spare_string(), ElementsAre("", "", "admin"));
  EXPECT_THAT(spare.spare_bytes(),
              ElementsAre("", commit(link.preimages().divulged_seed_gens()).SerializeAsString(),
                          console.SigningKID().kid()));
}

}  // namespace
}  // namespace orvane::test
