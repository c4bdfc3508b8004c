/*
 * Sets Alice's ParticipantKeyPacks against packs that Bob and Mallory post to a shared venue, and
 * against edited copies of them. A pack is changed, stored, and named to Alice by its hash,
 * through Admit as some participant's or through Get as nobody's in particular. Refusals are told
 * apart by error code, message or log line, so a test does not pass on the wrong check.
 * alice_.reads counts fetches, which makes caching and eviction visible.
 */
#include "meeting/keying/participant_key_packs.h"

#include <gmock/gmock.h>

#include "core/proto_util.h"
#include "crypto/labels.h"
#include "keys/device_key.h"
#include "keys/domain_hashes.h"
#include "meeting/keying/annex.h"
#include "meeting/keying/key_pack_format.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "testing/keying/peer.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Pack = client::ParticipantKeyPackP2;
using ::testing::HasSubstr;
using wexabox::pqc::Mode;
using enum PKPVerifyMode;

// Names the pack by its annexless hash alone, so nothing here says which annex it should have. A
// swapped annex must be caught from the pack itself.
client::ParticipantKeyPackMapping MappingTo(const PKPHash& hash) {
  client::ParticipantKeyPackMapping mapping;
  mapping.set_pkp_hash(hash.get_annexless().toProtoBytes());
  return mapping;
}

// Returns a reference into the pack, so assigning to it edits the pack in place. The slot must
// exist already, since the accessor of a repeated field does not add one.
std::string& Announcement(Pack& pack, int slot) {
  return *pack.mutable_annex_1()->mutable_spare_fields()->mutable_spare_string(slot);
}

// Parses the announcement out of its slot, lets the caller change it, and writes it back. The old
// signature stays unless `edit` replaces it.
template <typename Edit>
void EditPQCAnnouncement(Pack& pack, Edit edit) {
  std::string& serialized = Announcement(pack, kPQCAnnouncementSlot);
  auto announcement = ParseProtoOrThrow<client::EncryptionKeyPQCAnnouncement>(serialized);
  edit(announcement);
  serialized = protoSerializeToString(announcement);
  // Must come last: with a stale annex hash the pack would be refused for that, and the check of
  // the announcement would not be reached.
  SetAnnexHash(pack);
}

// Alice verifies; Bob is honest; Mallory is a participant in good standing who also writes to the
// board and the values.
class ParticipantKeyPacksTest : public ::testing::Test {
 protected:
  ParticipantKeyPacksTest() { alice_.PostKeyPack(); }

  // Stores the pack under the hash of its present contents, edits included, so a changed pack is
  // found and gets as far as the content checks.
  VerifiedKeyPack Admit(const MeetingParticipant& who, const Pack& pack) {
    return alice_.packs.IncomingPKPMapping(alice_.Ctx(), who, MappingTo(venue_.Store(pack)));
  }
  VerifiedKeyPack Get(const PKPHash& hash, PKPVerifyMode mode) {
    return alice_.packs.GetWithPKPHash(alice_.Ctx(), hash, mode);
  }

  Venue venue_;
  Peer alice_{venue_, "alice"}, bob_{venue_, "bob"}, mallory_{venue_, "mallory"};
  const Pack bobs_ = bob_.PostKeyPack(), mallorys_ = mallory_.PostKeyPack();
  const PKPHash bobs_hash_ = ParticipantKeyPacks::MakeHash(bobs_);
};

TEST_F(ParticipantKeyPacksTest, FindsAParticipantsKeysThroughTheBoard) {
  const VerifiedKeyPack pkp = alice_.packs.GetForMeetingParticipant(alice_.Ctx(), bob_.me);
  EXPECT_EQ(pkp.encryption_key, bob_.key_pair.PublicKey());
  EXPECT_EQ(pkp.pqc_key, bob_.pqc_key_pair.public_key);

  const ParticipantInfoUser user = participantInfoUserFromPKP(pkp, {"Bob", 0});
  EXPECT_EQ(user.get_uid(), "bob");
  EXPECT_EQ(user.get_participant(), bob_.me);
  EXPECT_EQ(user.get_device_public_key_hex(), bob_.client.device_key->PublicSigningKeyHex());
  EXPECT_TRUE(user.get_must_send_challenges());
  EXPECT_EQ(user.get_pqc_version(), 2u);
  EXPECT_FALSE(user.get_identity().get_id_visibility().visible);
  // Comparing the strings covers the full hash as well, which Matches would let pass if either
  // side lacked it.
  EXPECT_EQ(ParticipantKeyPacks::PKPHashForParticipantNoFetch(user).toString(),
            bobs_hash_.toString());
}

TEST_F(ParticipantKeyPacksTest, RefusesForgeriesAndRemembersNoneOfThem) {
  const DeviceKey& mallorys_key = *mallory_.client.device_key;
  const auto device = [](Pack& pack) { return pack.mutable_device_key_announcement(); };
  // Replaces the device key and makes a self signature that fits it, over Bob's ids. That passes
  // the self check, and leaves the server's signature, made for Bob's real key, to give the change
  // away.
  const auto sign_as_mallory = [&](Pack& pack) {
    const auto key = mallorys_key.PublicSigningKey();
    const Hash32 request =
        woofSha256(meetingBindingRequestWoof(UserID("bob"), bob_.me, key, venue_.desc));
    device(pack)->set_device_public_key(key.to_string());
    device(pack)->set_self_sig(
        mallorys_key.Sign(labels::kSigMeetingBindingRequest, request).to_string());
  };
  const char* const kBadSelfSig = "failed to verify self sig";
  const char* const kBadServerSig = "verifying server signature error";

  // Each starts from Bob's pack, is stored under its own hash, and is announced in his name.
  const struct {
    const char* name;
    std::function<void(Pack&)> edit;
    const char* complaint;  // Thrown or logged.
  } attacks[] = {
      {"another's pack", [&](Pack& p) { p = mallorys_; }, "unexpected uid, muid, or unique_uid"},
      {"another unique id", [](Pack& p) { p.set_uqid(7); }, "unexpected uid, muid, or unique_uid"},
      {"another's pack, relabelled",
       [&](Pack& p) {
         // With Bob's ids in place the pack gets past the comparison that stops the first row.
         // Mallory's self signature was made for her own ids, so it fails next.
         p = mallorys_;
         p.set_meeting_user_id(bobs_.meeting_user_id());
         p.set_hwid(bobs_.hwid());
       },
       kBadSelfSig},
      {"another user id", [&](Pack& p) { device(p)->set_uid("mallory"); }, kBadSelfSig},
      {"no self signature", [&](Pack& p) { device(p)->clear_self_sig(); }, kBadSelfSig},
      {"a device key that the server has not bound", sign_as_mallory, kBadServerSig},
      {"no binding", [&](Pack& p) { device(p)->clear_server_sig(); }, kBadServerSig},
      {"a longer lifespan",
       [&](Pack& p) { device(p)->mutable_lifespan()->set_end(device(p)->lifespan().end() + 1); },
       kBadServerSig},
      {"another X25519 key",
       [&](Pack& p) {
         *p.mutable_encryption_key_announcement() = mallorys_.encryption_key_announcement();
       },
       "failed to verify encryption key announcement"},
      {"an unsigned identity",
       [](Pack& p) {
         p.mutable_annex_1()->mutable_identity_announcement();
         SetAnnexHash(p);
       },
       "failed to verify identity announcement"},
      {"another annex", [&](Pack& p) { *p.mutable_annex_1() = mallorys_.annex_1(); },
       "hash mismatch on PKP annex"},
      {"no annex", [](Pack& p) { p.clear_annex_1(); }, "has_annex_1=false"},
      {"no annex hash", [](Pack& p) { p.clear_annex_hash(); }, "annex='' has_annex_1=true"},
      {"another KEM key",
       [&](Pack& p) {
         EditPQCAnnouncement(p, [&](auto& pqc) {
           pqc.mutable_transport()->set_pqc_public_key(
               mallory_.pqc_key_pair.public_key.to_string());
         });
       },
       "verify_hash"},
      {"an older KEM version",
       [](Pack& p) {
         EditPQCAnnouncement(p, [](auto& pqc) { pqc.mutable_transport()->clear_spare_fields(); });
       },
       "verify_hash"},
      {"a garbled KEM announcement",
       [](Pack& p) {
         // A lone 0xff starts a varint that has no end, so no protobuf message parses from it.
         Announcement(p, kPQCAnnouncementSlot) = "\xff";
         SetAnnexHash(p);
       },
       "failed to parse PQC announcement"},
      {"a garbled X.509 announcement",
       [](Pack& p) {
         Announcement(p, kX509AnnouncementSlot) = "\xff";
         SetAnnexHash(p);
       },
       "failed to parse X509 announcement"},
  };

  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    Pack forged = bobs_;
    attack.edit(forged);
    // A complaint left by an earlier row would otherwise satisfy this one.
    alice_.client.app.log.Clear();
    const auto outcome = invokeWithErrorCapture("", [&] { Admit(bob_.me, forged); });
    ASSERT_TRUE(outcome.IsError());
    if (!alice_.client.app.HasLogged(attack.complaint)) {
      EXPECT_THAT(outcome.GetError().get_error_msg(), HasSubstr(attack.complaint));
    }
  }
  // Had a forgery been recorded as Bob's, his real pack would now be refused as a change of
  // mapping.
  EXPECT_EQ(Admit(bob_.me, bobs_).pqc_key, bob_.pqc_key_pair.public_key);
}

TEST_F(ParticipantKeyPacksTest, RefusesWhatIsNotThePackThatWasNamed) {
  const std::string key = bobs_hash_.toMeetingValueKey();
  const auto get = [&] { Get(bobs_hash_, kSkipSignatures); };
  const auto mismatch = ThrowsError(ErrorCode::kGeneric, ExtCode::kKeyPackHashMismatch);

  venue_.SetValue(key, protoSerializeToBytes(mallorys_));
  EXPECT_THAT(get, mismatch);
  ASSERT_TRUE(venue_.server.WaitForCalls("event", 1));
  const auto event = venue_.server.Requests<v1::PostEventRequest>("event").at(0);
  EXPECT_EQ(event.unexpected_error_event().typ(), v1::UE_PKPVERIFY);

  // The key comes from the annexless hash, so Bob's pack without its annex lands in the same
  // place. The full hash in bobs_hash_ is what tells the two apart.
  Pack stripped = bobs_;
  stripped.clear_annex_1();
  stripped.clear_annex_hash();
  ASSERT_EQ(venue_.Store(stripped).toMeetingValueKey(), key);
  EXPECT_THAT(get, mismatch);

  venue_.SetValue(key, "\xff");
  EXPECT_THROW(get(), ProtobufParseException);

  // An empty value counts as one that has not arrived yet, and polling goes on until the timeout.
  // That is cut to 1 ms for this step and put back, because the setting belongs to the class and
  // would carry over into other tests.
  venue_.SetRawValue(key, {});
  const auto timeout = ParticipantKeyPacks::poll_for_meeting_value_timeout.exchange(1ms);
  EXPECT_THAT(get, ThrowsError(ErrorCode::kGeneric, "polling for meeting values timed out"));
  ParticipantKeyPacks::poll_for_meeting_value_timeout = timeout;
}

TEST_F(ParticipantKeyPacksTest, RefusesAPackOfAnotherMeeting) {
  // The meeting's description is part of what a self signature covers, so Bob's genuine pack is
  // worth nothing under another one.
  ParticipantKeyPacks elsewhere(&alice_.client.gctx, &alice_, {"meeting", "later"}, alice_.me);
  EXPECT_ANY_THROW(elsewhere.IncomingPKPData(alice_.Ctx(), bobs_, kFull));
  EXPECT_TRUE(alice_.client.app.HasLogged("failed to verify self sig"));
}

TEST_F(ParticipantKeyPacksTest, WhatWasTakenOnTrustNeverPassesForVerified) {
  // At this moment the lifespan has run out, so a full check must fail while one without
  // signatures still takes the pack.
  venue_.clock.SetUtc(FromUnixNanos(bobs_.device_key_announcement().lifespan().end()));
  alice_.packs.IncomingPKPHash(alice_.Ctx(), bobs_hash_, kSkipSignatures);
  const auto expired = ThrowsError(ErrorCode::kSignatureNotValidAtTime);
  // The pack is already held from the lenient call. A full request has to check it again instead
  // of answering from what is held.
  EXPECT_THAT([&] { Get(bobs_hash_, kFull); }, expired);
  EXPECT_THAT([&] { alice_.packs.GetForMeetingParticipant(alice_.Ctx(), bob_.me); }, expired);
}

TEST_F(ParticipantKeyPacksTest, FetchesOnlyWhatIsMissingAndAnswersInOrder) {
  Get(bobs_hash_, kFull);
  alice_.reads = 0;
  const auto pkps = alice_.packs.GetWithPKPHashes(
      alice_.Ctx(), {ParticipantKeyPacks::MakeHash(mallorys_), bobs_hash_}, kSkipSignatures);
  EXPECT_EQ(alice_.reads, 1);
  // The missing pack comes first in the request, so an answer that put held packs first would
  // show.
  EXPECT_THAT(pkps, ::testing::ElementsAre(::testing::Field(&VerifiedKeyPack::uid, "mallory"),
                                           ::testing::Field(&VerifiedKeyPack::uid, "bob")));

  // Shares Bob's annexless part, and with it the meeting value, but asks for another full hash, so
  // the held pack must not be given out.
  const PKPHash other_annex(bobs_hash_.get_annexless(), FullPKPHash{});
  EXPECT_THAT([&] { Get(other_annex, kFull); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kKeyPackHashMismatch));
}

TEST_F(ParticipantKeyPacksTest, AParticipantCannotChangePacks) {
  Admit(bob_.me, bobs_);
  venue_.clock.Advance(1s);
  // The second pack comes from Bob's own poster, so the refusals below are about the change and
  // not about a bad signature.
  const Pack second = bob_.poster.Post(bob_.Ctx(), *bob_.worker, nullptr, false)
                          ->WaitForResolveAndGet(bob_.Ctx())
                          .pkp;

  const auto changed = ThrowsError(ErrorCode::kGeneric, ExtCode::kKeyPackMappingChanged);
  const ContextPtr ctx = alice_.Ctx();
  EXPECT_THAT([&] { Admit(bob_.me, second); }, changed);
  EXPECT_THAT([&] { alice_.packs.IncomingPKPData(ctx, second, kFull); }, changed);
  EXPECT_THAT([&] { alice_.packs.IncomingPKPHash(ctx, venue_.Store(second), kFull); }, changed);
  EXPECT_TRUE(alice_.packs.GetForMeetingParticipant(ctx, bob_.me).hash.Matches(bobs_hash_));
}

TEST_F(ParticipantKeyPacksTest, DoesNotTakeTheBoardsWordForWhoseItemItIs) {
  const MeetingParticipant absent{{ToBytes("carol")}, 1, "laptop", {}};
  const auto find = [&] { alice_.packs.GetForMeetingParticipant(alice_.Ctx(), absent); };
  EXPECT_THAT(find, ThrowsError(ErrorCode::kTransient, ExtCode::kKeyPackMappingEmpty));
  alice_.board_ignores_filter = true;
  EXPECT_THAT(find, ThrowsError(ErrorCode::kGeneric, ExtCode::kBoardItemMismatch));
}

// Mallory's device key is bound to her place once, and signs as many encryption keys as she likes:
// each makes a pack that verifies, which a heartbeat can claim as its signer's. Only a pack that is
// somebody's recorded one is kept whatever comes after it.
TEST_F(ParticipantKeyPacksTest, KeepsBoundedlyManyPacksThatNobodysPlaceNames) {
  const DeviceKey& mallorys_key = *mallory_.client.device_key;
  const auto fresh_pack = [&] {
    Pack pack = mallorys_;
    // The annex has to go: its PQC signature covers the encryption key as well, and would not fit
    // a new one.
    pack.clear_annex_1();
    pack.clear_annex_hash();
    const auto encryption_key = Curve25519KeyPair::KeyGen().PublicKey();
    const Hash32 announced = encKeyAnnounceAssociatedHash(
        venue_.desc, mallory_.me, mallorys_key.PublicSigningKey(), encryption_key);
    auto* announcement = pack.mutable_encryption_key_announcement();
    announcement->set_encryption_public_key(encryption_key.to_string());
    announcement->set_sig(
        mallorys_key.Sign(labels::kSigEncryptionKeyAnnouncement, announced).to_string());
    return pack;
  };

  Get(bobs_hash_, kFull);  // Taken before Bob is admitted, and kept once he is.
  Admit(bob_.me, bobs_);
  // Records this pack as Mallory's, so it does not count among the unclaimed ones that follow.
  alice_.packs.IncomingPKPData(alice_.Ctx(), mallorys_, kFull);
  std::vector<PKPHash> junk;
  // Runs one time more than the limit: with a limit of 3 it would store 4 packs, and the first
  // would have to make way.
  for (size_t i = 0; i <= ParticipantKeyPacks::kMaxUnclaimedPacks; ++i) {
    junk.push_back(venue_.Store(fresh_pack()));
    EXPECT_EQ(Get(junk.back(), kFull).uid, "mallory");
  }

  alice_.reads = 0;
  for (const PKPHash& held : {bobs_hash_, ParticipantKeyPacks::MakeHash(mallorys_), junk.back()}) {
    Get(held, kFull);
  }
  EXPECT_EQ(alice_.reads, 0);
  Get(junk.front(), kFull);
  EXPECT_EQ(alice_.reads, 1) << "the oldest unclaimed pack is still held";
}

TEST_F(ParticipantKeyPacksTest, ReadsThePacksOfOlderClients) {
  Pack without_annex = mallorys_;
  without_annex.clear_annex_1();
  without_annex.clear_annex_hash();
  // Bytes after the end of the server's signature must not make it fail.
  without_annex.mutable_device_key_announcement()->mutable_server_sig()->append("padding");
  const VerifiedKeyPack oldest = Admit(mallory_.me, without_annex);
  // With neither annex nor annex hash, the pack equals its annexless form, so both hashes are over
  // the same message.
  EXPECT_EQ(oldest.hash.get_full()->bytes, oldest.hash.get_annexless().bytes);
  EXPECT_FALSE(oldest.pqc_key);
  EXPECT_FALSE(oldest.must_send_challenges);

  const auto kyber_key = wexabox::pqc::generate_keypair(Mode::KYBER).public_key;
  Pack with_kyber = bobs_;
  EditPQCAnnouncement(with_kyber, [&](client::EncryptionKeyPQCAnnouncement& pqc) {
    const DeviceKey& key = *bob_.client.device_key;
    pqc.mutable_transport()->set_pqc_public_key(kyber_key.to_string());
    pqc.mutable_transport()->mutable_spare_fields()->set_spare_uint32(0, 1);
    // Signed last, since the hash covers the transport with the key and the spare field just set.
    const Hash32 hash = PQCAnnouncementHash(venue_.desc, bob_.me, key.PublicSigningKey(),
                                            bob_.key_pair.PublicKey(), pqc.transport());
    pqc.set_sig(key.Sign(labels::kSigPQCAnnouncement, hash).to_string());
  });
  EXPECT_EQ(Admit(bob_.me, with_kyber).pqc_key, kyber_key);
}

}  // namespace
}  // namespace orvane::test
