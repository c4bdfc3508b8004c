#include "meeting/keying/seed_message_packager.h"

#include <gmock/gmock.h>

#include "core/proto_util.h"
#include "keys/device_key.h"
#include "keys/domain_hashes.h"
#include "keys/secret_key_seed.h"
#include "proto/client/meeting_seed.pb.h"
#include "testing/keying/peer.h"

namespace orvane::test {
namespace {

namespace pqc = wexabox::pqc;
using Payload = client::MeetingSeedMessagePayload;

VerifiedKeyPack KeysOf(Peer& peer) {
  peer.PostKeyPack();
  return peer.packs.GetForMeetingParticipant(peer.Ctx(), peer.me);
}

client::MeetingSeed Seed() {
  client::MeetingSeed seed;
  seed.set_seed(std::string(32, 's'));
  seed.set_generation(7);
  return seed;
}

// Alice leads.
class SeedMessagePackagerTest : public ::testing::Test {
 protected:
  Bytes Send(Peer& sender, const VerifiedKeyPack& recipient, const Hash32& meta_hash) {
    return sender.packager.PackageAndSendMeetingSeedMessage(sender.Ctx(), Seed(), meta_hash,
                                                            recipient, recipient.participant);
  }
  Bytes SendToBob() { return Send(alice_, bobs_, alice_to_bob_); }

  bool BobOpens(ByteView payload) {
    const auto opened = invokeWithErrorCapture("", [&] {
      return bob_.packager.UnpackageMeetingSeedMessage(bob_.Ctx(), payload, alice_to_bob_, alices_);
    });
    if (opened.IsError()) return false;
    EXPECT_EQ(ToString(opened.GetResult()), Seed().SerializeAsString());
    return true;
  }

  Venue venue_;
  Peer alice_{venue_, "alice"}, bob_{venue_, "bob"};
  VerifiedKeyPack alices_ = KeysOf(alice_), bobs_ = KeysOf(bob_);
  const Hash32 alice_to_bob_ = meetingSeedMetaHash(venue_.desc, alice_.me, bob_.me);
};

TEST_F(SeedMessagePackagerTest, OnlyThePairsFirstMessageCarriesTheKEMCiphertext) {
  const Bytes first = SendToBob(), second = SendToBob();
  EXPECT_EQ(ParseProtoOrThrow<Payload>(first).kem_ciphertext().size(), 1088u);
  EXPECT_FALSE(ParseProtoOrThrow<Payload>(second).has_kem_ciphertext());
  const BulletinBoardItem posted = alice_.private_posts.Entries().at(0);
  EXPECT_EQ(posted.type, "mk");
  EXPECT_EQ(posted.data, Concat({"\1", first}));

  EXPECT_FALSE(BobOpens(second));
  EXPECT_TRUE(BobOpens(first));
  EXPECT_TRUE(BobOpens(second));
  EXPECT_EQ(bob_.packager.CacheHits(), 1u);

  alice_.packager.Clear();
  EXPECT_TRUE(BobOpens(SendToBob()));
  EXPECT_TRUE(BobOpens(SendToBob()));
}

// Bob has lost the pair's first message, and asks again. His next message carries a ciphertext of
// its own, and those after it none again; Carol, whose pair is keyed, gets none.
TEST_F(SeedMessagePackagerTest, ForgettingOneRecipientRenewsOnlyThatPairsCiphertext) {
  Peer carol(venue_, "carol");
  const VerifiedKeyPack carols = KeysOf(carol);
  const auto has_ciphertext = [](const Bytes& payload) {
    return ParseProtoOrThrow<Payload>(payload).has_kem_ciphertext();
  };
  const auto to_carol = [&] {
    return Send(alice_, carols, meetingSeedMetaHash(venue_.desc, alice_.me, carol.me));
  };
  SendToBob();  // Lost.
  EXPECT_TRUE(has_ciphertext(to_carol()));
  EXPECT_FALSE(BobOpens(SendToBob()));

  alice_.packager.ForgetRecipient(bobs_);
  const Bytes renewed = SendToBob();
  EXPECT_TRUE(has_ciphertext(renewed));
  EXPECT_FALSE(has_ciphertext(to_carol()));
  EXPECT_TRUE(BobOpens(renewed));
  const Bytes later = SendToBob();
  EXPECT_FALSE(has_ciphertext(later));
  EXPECT_TRUE(BobOpens(later));

  // A recipient that held the old key takes the new one as well.
  alice_.packager.ForgetRecipient(bobs_);
  EXPECT_TRUE(BobOpens(SendToBob()));
  EXPECT_TRUE(BobOpens(SendToBob()));
}

// Bob asked again and was boxed under a new encapsulation; a leader that forgets the pair's key
// so makes several first messages, which the board can hand over again, or late. One handed again
// opens under the key that it brought and displaces the newer key none the less, nor does an
// earlier one that was held back and comes after the newer: Alice's next message opens.
TEST_F(SeedMessagePackagerTest, AnEarlierFirstMessageHandedAgainDisplacesNoNewerKey) {
  const Bytes first = SendToBob();
  ASSERT_TRUE(BobOpens(first));
  alice_.packager.ForgetRecipient(bobs_);
  ASSERT_TRUE(BobOpens(SendToBob()));
  EXPECT_TRUE(BobOpens(first));  // Handed again by the board.
  EXPECT_TRUE(BobOpens(SendToBob()));

  alice_.packager.ForgetRecipient(bobs_);
  const Bytes held_back = SendToBob();
  alice_.packager.ForgetRecipient(bobs_);
  ASSERT_TRUE(BobOpens(SendToBob()));
  EXPECT_TRUE(BobOpens(held_back));
  EXPECT_TRUE(BobOpens(SendToBob()));
}

// Bob asked again five times, and the board holds back the first four first messages that Alice
// made for him, hands over the fifth, and then the four late. Kept in the order that they opened
// in, the fourth late one would push out the key of the fifth, the newest, and Alice's next
// message would open under none. The seed inside tells which one Alice made later: the late ones
// still open, and none of them displaces the key of a newer one.
TEST_F(SeedMessagePackagerTest, NoNumberOfEarlierFirstMessagesHandedLateDisplacesTheNewest) {
  // A leader that is asked again answers with a new generation.
  uint32_t generation = 7;
  const auto send = [&] {
    client::MeetingSeed seed = Seed();
    seed.set_generation(++generation);
    return alice_.packager.PackageAndSendMeetingSeedMessage(alice_.Ctx(), seed, alice_to_bob_,
                                                            bobs_, bobs_.participant);
  };
  const auto opens = [&](const Bytes& payload) {
    return !invokeWithErrorCapture("", [&] {
              return bob_.packager.UnpackageMeetingSeedMessage(bob_.Ctx(), payload, alice_to_bob_,
                                                               alices_);
            }).IsError();
  };
  std::vector<Bytes> held_back;
  for (size_t i = 0; i < MeetingSeedMessagePackager::kReceivedKeysKept; ++i) {
    alice_.packager.ForgetRecipient(bobs_);
    held_back.push_back(send());
  }
  alice_.packager.ForgetRecipient(bobs_);
  ASSERT_TRUE(opens(send()));
  for (const Bytes& late : held_back) EXPECT_TRUE(opens(late));
  EXPECT_TRUE(opens(send())) << "the newest first message's key was displaced";
}

TEST_F(SeedMessagePackagerTest, AMessageThatWasNotPostedDoesNotCountAsTheFirst) {
  alice_.client.manager->ShutdownMeeting(venue_.desc, alice_.me);
  EXPECT_ANY_THROW(SendToBob());
  alice_.client.manager->JoinMeeting(venue_.desc, alice_.me);
  EXPECT_TRUE(BobOpens(SendToBob()));
}

// Opens each kind of message from the primitives alone, as another client would.
TEST_F(SeedMessagePackagerTest, SpeaksToEveryKindOfKeyPack) {
  using enum SecretKey::Algorithm;
  const std::pair<std::optional<pqc::Mode>, SecretKey::Algorithm> kinds[] = {
      {pqc::Mode::MLKEM, kAesGcm},
      {pqc::Mode::KYBER, kXChaCha20Poly1305},
      {std::nullopt, kXChaCha20Poly1305}};
  for (const auto& [mode, algorithm] : kinds) {
    SCOPED_TRACE(mode ? pqc::modeToStr(*mode) : "classic");
    const pqc::KeyPair kem = pqc::generate_keypair(mode.value_or(pqc::Mode::MLKEM));
    bobs_.pqc_key = mode ? std::optional(kem.public_key) : std::nullopt;
    alice_.packager.Clear();
    std::string box = ToString(SendToBob());

    auto secret = bob_.key_pair.DiffieHellmanExchange(alices_.encryption_key).Seed();
    std::string label = "Orvane-1-ClientOnly-KDF-KeyMeetingSeed";
    if (mode) {
      const auto payload = ParseProtoOrThrow<Payload>(box);
      const Hash32 context = pqcCombineADHash(
          true, alices_.signing_key.PublicKey(), alices_.encryption_key, *alices_.pqc_key,
          bobs_.signing_key.PublicKey(), bobs_.encryption_key, kem.public_key);
      secret = pqc::decapsulate_and_combine_with_ecdh_secret(
          secret, pqc::Ciphertext::from_string(payload.kem_ciphertext()), kem.private_key, context,
          "Orvane-1-ClientOnly-KDF-CombinePQCAndDHMeetings", *mode);
      label += "-PQC";
      box = payload.ciphertext();
    }
    const Bytes opened = SecretKey::DeriveFrom(secret, label, kZeroContext)
                             .Decrypt("Orvane-1-ClientOnly-Sig-EncryptionKeyMeetingSeed",
                                      alice_to_bob_, box, algorithm);
    EXPECT_EQ(ToString(opened), Seed().SerializeAsString());
  }

  alices_.pqc_key.reset();
  EXPECT_TRUE(BobOpens(SendToBob()));
}

TEST_F(SeedMessagePackagerTest, RefusesForgeriesAndKeepsThePairsKey) {
  Peer mallory(venue_, "mallory");
  const VerifiedKeyPack mallorys = KeysOf(mallory);
  const Bytes first = SendToBob();
  const auto edited = [&](const std::function<void(Payload&)>& edit) {
    auto payload = ParseProtoOrThrow<Payload>(first);
    edit(payload);
    return protoSerializeToBytes(payload);
  };
  const auto bound_to = [&](const MeetingDesc& desc, const Peer& from, const Peer& to) {
    return edited([&](Payload& payload) {
      const Bytes later = Send(alice_, bobs_, meetingSeedMetaHash(desc, from.me, to.me));
      payload.set_ciphertext(ParseProtoOrThrow<Payload>(later).ciphertext());
    });
  };
  const auto downgraded = [&] {
    VerifiedKeyPack stripped = bobs_;
    stripped.pqc_key.reset();
    MeetingSeedMessagePackager misled(&alice_, alice_.client.manager.get(), nullptr, venue_.desc,
                                      alice_.me, alice_.key_pair, alice_.pqc_key_pair);
    Payload payload;
    payload.set_ciphertext(ToString(misled.PackageAndSendMeetingSeedMessage(
        alice_.Ctx(), Seed(), alice_to_bob_, stripped, bob_.me)));
    return protoSerializeToBytes(payload);
  };

  const std::pair<const char*, Bytes> attacks[] = {
      {"from another participant", Send(mallory, bobs_, alice_to_bob_)},
      {"for another participant", Send(alice_, mallorys, alice_to_bob_)},
      {"our own, reflected", Send(bob_, alices_, alice_to_bob_)},
      {"of another meeting", bound_to({"meeting", "later"}, alice_, bob_)},
      {"naming another sender", bound_to(venue_.desc, mallory, bob_)},
      {"naming another recipient", bound_to(venue_.desc, alice_, mallory)},
      {"without the KEM secret", downgraded()},
      {"an edited box", edited([](Payload& p) { p.mutable_ciphertext()->at(30) ^= 1; })},
      {"no box", edited([](Payload& p) { p.clear_ciphertext(); })},
      {"another KEM ciphertext", edited([&](Payload& p) {
         p.set_kem_ciphertext(pqc::encapsulate(*bobs_.pqc_key).ciphertext.to_string());
       })},
      {"a short KEM ciphertext",
       edited([](Payload& p) { p.mutable_kem_ciphertext()->pop_back(); })},
      {"garbage", {0xff}},
      {"nothing", {}},
  };

  for (const auto& [name, payload] : attacks) EXPECT_FALSE(BobOpens(payload)) << name;
  ASSERT_TRUE(BobOpens(first));
  for (const auto& [name, payload] : attacks) {
    EXPECT_FALSE(BobOpens(payload)) << name;
    EXPECT_TRUE(BobOpens(SendToBob())) << "after " << name;
  }
}

}  // namespace
}  // namespace orvane::test
