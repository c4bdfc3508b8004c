/*
 * Drives SigchainEmailKeyFinder through its public lookups, by address, by id and with secrets,
 * against a scripted key server. Each test first arranges what the server holds or how it will
 * answer, then looks up through the laptop's context and inspects every entry it cares about by
 * itself. Server, clock, laptop and finder are shared by all the steps of a test, so order
 * matters: an earlier lookup can leave behind a remembered answer or a recorded fingerprint. The
 * last two tests feed the finder keys picked to collide under an unkeyed hash.
 */
#include "mail/finder/sigchain_email_key_finder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/key_access_error.h"
#include "core/proto_util.h"
#include "storage/contact_storage.h"
#include "testing/device/correspondents.h"
#include "testing/runtime/errors.h"
#include "testing/support/buckets.h"

namespace orvane::wmail {
namespace {

using namespace test;

class KeyFinderTest : public testing::Test, public Correspondents {
 protected:
  IEmailKeyFinder::EntitiesByAddress FindAll(const std::vector<std::string>& names) {
    IEmailKeyFinder::AddressRequests requests;
    // Indexing creates the entry with default options, and a name given twice makes one request.
    for (const std::string& name : names) requests[At(name)];
    return finder.GetEntityFromEmailBatch(laptop.Ctx(), requests);
  }

  EmailEntityWithSecrets FindWithSecrets(const std::string& name) {
    return finder.GetEntityWithSecretsFromEmail(laptop.Ctx(), At(name), {}).first;
  }

  // Reads the contact storage directly, so that asking does not itself record a fingerprint as a
  // lookup would.
  std::optional<contacts::EmailRecord> Tracked(const std::string& name) {
    return laptop.gctx()->GetContactStorage()->GetContactEmailRecord(laptop.Ctx(), At(name).str());
  }

  // A user who is only enrolled resolves as preprovisioned, as the newcomer below does; one
  // device's chain is enough for a real entity. `pq` decides whether that entity has a
  // post-quantum encryption key.
  UserID EnrollWithChain(const std::string& name, bool pq = false) {
    const UserID uid = Enroll(name);
    server.Provision(uid, ChainDevice("Desktop", DeviceType::DESKTOP, pq));
    return uid;
  }
};

TEST_F(KeyFinderTest, ResolvesEachKindOfAddressInOneBatch) {
  EnrollWithChain("carol", /*pq=*/true);
  // This refusal must differ from kUserHasNoSigchain, which loadedEntities turns into a
  // preprovisioned entity instead of an error.
  server.FailUser(EnrollWithChain("broken"), OrvanedErrorCode::kSigchainUnavailable);
  Enroll("newcomer");
  server.AddPlaintextGroup(At("all").str());

  const auto found = FindAll({"bob", "carol", "broken", "newcomer", "all", "outsider"});
  const auto only = [&](const char* name) { return found.at(At(name)).GetResult().at(0); };
  EXPECT_EQ(only("bob").get_latest_encryption_key().get_public_key(),
            bob_chain.state().GetPUKPublicHalf(1)->EmailEncryptionKey());
  EXPECT_FALSE(only("bob").has_pqc_encryption_key());
  EXPECT_TRUE(only("carol").has_pqc_encryption_key());
  EXPECT_EQ(only("newcomer").get_entity_type(), EntityType::PREPROVISION_USER);
  EXPECT_EQ(only("all").get_entity_type(), EntityType::PLAINTEXT_GROUP);
  EXPECT_THAT(found.at(At("outsider")), FailsWith(ErrorCode::kEntityDoesNotExist));
  EXPECT_TRUE(found.at(At("broken")).IsError());
  // Six addresses cost one lookup. The refusal for "broken" is not the stale-entity one, so
  // isWorthRetrying rejects it and no second lookup follows.
  EXPECT_EQ(server.CallCount(kLookupPath), 1u);

  // Each number ends in a different branch of entitiesWithoutChain, told apart by the message
  // alone.
  for (const auto& [type, text] : {std::pair{2u, "wgroups are no longer supported"},
                                   {4u, "unexpected entity type CSMS"},
                                   {9u, "no internal entity exists for: odd9@"}}) {
    // A fresh address for each type keeps a remembered answer from standing in for the altered
    // one. It also gives "odd9@", which the last message must contain.
    const std::string name = StrCat("odd", type);
    LieAbout(name, [type](auto& result) { result.mutable_response()->set_entity_type(type); });
    EXPECT_THAT(FindAll({name}).at(At(name)).GetError().get_error_msg(), testing::HasSubstr(text));
  }
}

TEST_F(KeyFinderTest, AVirtualUserIsFollowedByTheDelegatesThatLoad) {
  const UserID broken = EnrollWithChain("broken");
  server.CorruptUser(broken);
  // The broken delegate is named first, so giving up at the first failure would lose Bob as well.
  server.AddVirtualMailbox(At("desk").str(), {broken, bob});

  const std::vector<EmailEntity> entities = Find("desk");
  // The mailbox's own entity and Bob. With two delegates a full answer has 2 + 1 = 3 entities, so
  // leftOutDelegates holds and the finder evicts the answer.
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].get_entity_type(), EntityType::VIRTUAL_USER);
  EXPECT_EQ(entities[1].get_normalized_address(), At("bob"));
  EXPECT_TRUE(entities[1].is_delegate() && entities[1].has_encryption_key());
}

TEST_F(KeyFinderTest, TracksTheFirstFingerprintOfAnAddress) {
  const std::string first = Find("bob").at(0).get_fingerprint();
  RotateBobsKey();
  // The entity carries the fingerprint of the chain as it now stands, not the recorded one;
  // comparing the two is left to the caller.
  EXPECT_NE(Find("bob").at(0).get_fingerprint(), first);

  // A delegate comes with its user's fingerprint, which is recorded as a first sight too, and
  // never replaces one recorded before.
  server.AddVirtualMailbox(At("desk").str(), {bob, EnrollWithChain("carol")});
  const std::vector<EmailEntity> desk = Find("desk");
  // By now Bob's new fingerprint has been seen twice, under his address and as a delegate.
  // implicitly_track_entity returns early when a record exists, so the first one stays.
  EXPECT_EQ(Tracked("bob").value().fingerprint().fingerprint(), first);
  EXPECT_FALSE(Tracked("bob").value().is_explicit_track());
  const auto carol = std::ranges::find(desk, At("carol"), &EmailEntity::get_normalized_address);
  ASSERT_NE(carol, desk.end());
  EXPECT_TRUE(carol->has_fingerprint());
  EXPECT_EQ(Tracked("carol").value().fingerprint().fingerprint(), carol->get_fingerprint());
}

// The addresses sort on either side of Bob's, so it does not matter which is seen first.
TEST_F(KeyFinderTest, AnAddressCannotBeBoundToTheKeysOfACoRecipient) {
  for (const char* victim : {"aaron", "zoe"}) {
    EnrollWithChain(victim);
    LieAbout(victim,
             [](auto& result) { result.mutable_response()->mutable_uid()->set_uid("bob"); });
    // Both addresses lead to Bob, so the shared load demands both of him and fails. load_users
    // then runs two rounds in address order: for "aaron" his is the first and Bob's the second,
    // for "zoe" the reverse. Only the victim's may fail.
    EXPECT_TRUE(FindAll({"bob", victim}).at(At(victim)).IsError()) << victim;
    // Without Bob in the batch there is a single address, hence no second round, and the shared
    // load's error stands.
    EXPECT_TRUE(FindAll({victim}).at(At(victim)).IsError()) << victim;
    // Failed entries are skipped when tracking; a record here would pin Bob's fingerprint to the
    // victim's address.
    EXPECT_FALSE(Tracked(victim));
  }
  EXPECT_EQ(Find("bob").size(), 1u);
}

TEST_F(KeyFinderTest, AnAnswerAboutAnotherAddressFailsAlone) {
  EnrollWithChain("zoe");
  // One stated address is also asked for in the batch and the other is not. The finder compares
  // with the address asked about, so both fail alike.
  for (const char* stated : {"bob", "nobody"}) {
    clock.Advance(std::chrono::minutes(10));  // Past what the lookups remember.
    LieAbout("zoe", [&](auto& result) { result.mutable_response()->set_email(At(stated).str()); });
    const IEmailKeyFinder::EntitiesByAddress found = FindAll({"bob", "zoe"});
    EXPECT_THAT(found.at(At("zoe")), FailsWith(ErrorCode::kGeneric, "for another address"))
        << stated;
    ASSERT_FALSE(found.at(At("bob")).IsError()) << stated;
    EXPECT_EQ(found.at(At("bob")).GetResult().at(0).get_entity_id().id(), "bob") << stated;
    EXPECT_THAT(FindAll({"zoe"}).at(At("zoe")), FailsWith(ErrorCode::kGeneric)) << stated;
  }

  // An answer for an address that nobody asked about, even the empty one, is passed over.
  clock.Advance(std::chrono::minutes(10));
  // The added entries are consistent in themselves, key and stated address agreeing, so the
  // mismatch check would let them through. What rules them out is that no request has their key.
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>(kLookupPath, [](auto& response) {
    for (const std::string stranger : {"", "stranger@example.com"}) {
      (*response.mutable_results())[stranger] = response.results().at(At("zoe").str());
      (*response.mutable_results())[stranger].mutable_response()->set_email(stranger);
    }
  });
  const IEmailKeyFinder::EntitiesByAddress found = FindAll({"zoe"});
  // The strangers leave no entry at all, not even an error.
  EXPECT_EQ(found.size(), 1u);
  EXPECT_FALSE(found.at(At("zoe")).IsError());
}

TEST_F(KeyFinderTest, LooksAnAddressUpAgainWhenItHasMoved) {
  const UserID carol = EnrollWithChain("carol");
  // Leaves the answer that binds the address to Bob remembered. The clock does not move
  // afterwards, so the next lookup starts from it.
  Find("bob");
  server.SetEmail(carol, At("bob").str());
  // One call must be enough. A stale-entity refusal of a remembered answer makes the finder evict
  // it and ask once more; with `retried` set, a second refusal would be final.
  EXPECT_EQ(Find("bob").at(0).get_entity_id().id(), "carol");
}

TEST_F(KeyFinderTest, HasSecretsOnlyForItsOwnUserWithNothingLeftToReview) {
  EXPECT_TRUE(FindWithSecrets("alice").get_latest_seed().is_valid());
  // Bob's chain loads without trouble; it is ownEntity that turns him down, by comparing his user
  // id with the signed-in one.
  EXPECT_THAT([&] { FindWithSecrets("bob"); }, ThrowsError(ErrorCode::kGeneric, "uid mismatch"));
  EXPECT_THAT([&] { FindWithSecrets("outsider"); },
              ThrowsError(ErrorCode::kGeneric, "unhandled entity type EXTERNAL"));

  // The new phone gives the laptop something to review. The lookup of Alice that succeeded above
  // must now fail until Review, because ownEntity checks the inbox for unread items.
  TestDevice(server, alice, {.name = "Phone", .clock = &clock}).Provision();
  laptop.LoadLatest();
  EXPECT_THAT([&] { FindWithSecrets("alice"); },
              ThrowsError<KeyAccessError>(ErrorCode::kApprovalFlowIncomplete));
  laptop.Review();
  EXPECT_NO_THROW(FindWithSecrets("alice"));
}

TEST_F(KeyFinderTest, AHostileIdFailsAlone) {
  email_crypto::EntityID id = laptop.LoadLatest()->ToEmailEntityID();
  const std::string own = EncodeForExternal(id);
  // Works on its own copy of the id and sets both fields on each call, so neither earlier calls
  // nor later changes to `id` show in what it makes.
  auto make = [id](const std::string& name, EntityType type) mutable {
    id.set_id(name);
    id.set_type(static_cast<uint32_t>(type));
    return EncodeForExternal(id);
  };
  const std::string bobs = make("bob", EntityType::E2E_USER);
  const std::string desk = make("desk", EntityType::VIRTUAL_USER);
  // Still names Alice, so two ids of the batch claim her. Her load succeeds, and loadedUser then
  // compares hashes with the id from her chain: `own` matches, this one does not.
  id.set_trailing_bytes("the same user again");
  const std::vector<std::string> hostile = {EncodeForExternal(id),
                                            make("x", EntityType::CSMS),
                                            make("x", EntityType::E2E_GROUP),
                                            make("x", EntityType::EXTERNAL),
                                            make("", EntityType::E2E_USER),
                                            make("nobody", EntityType::E2E_USER)};
  IEmailKeyFinder::IdRequests requests{{own, {}}, {bobs, {}}, {desk, {}}};
  for (const std::string& text : hostile) requests[text];
  // Bob named again, under another cloud and respelt with a field unknown here, each with a token
  // that he never made: neither decides what his own id finds.
  std::vector<std::string> bob_again;
  email_crypto::EntityID bob = parseEntityID(bobs);
  bob.mutable_cloud_id()->set_id(bob.cloud_id().id() + 1);
  bob_again.push_back(EncodeForExternal(bob));
  // Starts over from Bob's genuine id, so that this variant differs in the trailing bytes alone.
  bob = parseEntityID(bobs);
  bob.set_trailing_bytes("Bob again");
  bob_again.push_back(EncodeForExternal(bob));
  // Three ids now name Bob. If their shared load fails over such a token, each id gets a round
  // with its own options, and his genuine one asks without a token.
  for (const std::string& text : bob_again) {
    requests[text] = KeyFindOptions().SetAccessToken("a token that Bob never made");
  }
  // Only reading needs the boxes, so Bob is still found as a signer below while his entry among
  // the readers fails.
  server.FailNext("getDelegateKeyBoxes", ApiError::Denied("not a delegate"), KeyServer::kForever);

  const auto signers = finder.GetEntityFromIdBatch(laptop.Ctx(), requests);
  EXPECT_EQ(signers.at(own).GetResult().get_normalized_address(), At("alice"));
  EXPECT_TRUE(signers.at(bobs).GetResult().has_fingerprint());
  EXPECT_THAT(signers.at(desk), FailsWith(ErrorCode::kEntityDoesNotExist));

  const auto readers = finder.GetEntityWithSecretsFromIdBatch(laptop.Ctx(), requests);
  EXPECT_TRUE(readers.at(own).GetResult()->has_key_generation(1));
  EXPECT_THAT(readers.at(bobs).GetError().get_error_msg(), testing::HasSubstr("not a delegate"));
  // A virtual user is skipped here, whereas the lookup without secrets gives an error entry for
  // the same id.
  EXPECT_FALSE(readers.contains(desk));

  for (const std::string& text : hostile) {
    EXPECT_TRUE(signers.at(text).IsError() && readers.at(text).IsError()) << text;
  }
  // Even a load that succeeded would not help these: the ids are contested, and their hashes
  // differ from that of Bob's own id.
  for (const std::string& text : bob_again) {
    EXPECT_THAT(signers.at(text), FailsWith(ErrorCode::kGeneric)) << text;
  }
}

// Ids come out of received mail, so its sender or the mail server can pick hundreds that the
// standard library's unkeyed hash files in one bucket of the tables of a batch, and each lookup in
// them would walk all the others.
TEST_F(KeyFinderTest, IdsChosenToShareABucketDoNot) {
  constexpr size_t kIds = 300;
  email_crypto::EntityID id = laptop.LoadLatest()->ToEmailEntityID();
  const auto candidate = [&id](size_t i) {
    id.set_id(StrCat("mallory", i));
    return EncodeForExternal(id);
  };
  // Keys collide only for a given number of buckets, so the count that a table of this size
  // reaches has to be known before they are picked.
  const size_t buckets = BucketsAfter<IEmailKeyFinder::IdRequests>(kIds, candidate);
  IEmailKeyFinder::IdRequests requests;
  for (const std::string& text : KeysSharingABucket<std::string>(kIds, buckets, candidate)) {
    requests[text];
  }

  const auto signers = finder.GetEntityFromIdBatch(laptop.Ctx(), requests);
  const auto readers = finder.GetEntityWithSecretsFromIdBatch(laptop.Ctx(), requests);
  ASSERT_EQ(signers.size(), kIds);
  ASSERT_EQ(readers.size(), kIds);
  // With any other bucket count the chosen keys would spread by themselves, and the checks below
  // would prove nothing.
  for (const size_t count :
       {requests.bucket_count(), signers.bucket_count(), readers.bucket_count()}) {
    ASSERT_EQ(count, buckets);
  }
  // If the table used the hash that the keys were picked for, its longest bucket would hold all
  // 300.
  EXPECT_LT(LongestBucket(requests), kLongestBucketByChance);
  EXPECT_LT(LongestBucket(signers), kLongestBucketByChance);
  EXPECT_LT(LongestBucket(readers), kLongestBucketByChance);
  EXPECT_TRUE(signers.begin()->second.IsError() && readers.begin()->second.IsError());
}

// The senders of received mail are looked up by their From addresses, which they write.
TEST_F(KeyFinderTest, AddressesChosenToShareABucketDoNot) {
  constexpr size_t kAddresses = 300;
  const auto candidate = [](size_t i) {
    return NormalizedWmailAddress(StrCat("mallory", i, "@example.com"));
  };
  const size_t buckets = BucketsAfter<IEmailKeyFinder::AddressRequests>(kAddresses, candidate);
  IEmailKeyFinder::AddressRequests requests;
  for (const NormalizedWmailAddress& address :
       KeysSharingABucket<NormalizedWmailAddress>(kAddresses, buckets, candidate)) {
    requests[address];
  }

  const auto senders = finder.GetEntityFromEmailBatch(laptop.Ctx(), requests);
  // Unknown addresses still get an error entry each, so the result table is as full as the request
  // table and can be held to the same bucket count.
  ASSERT_EQ(senders.size(), kAddresses);
  ASSERT_EQ(requests.bucket_count(), buckets);
  ASSERT_EQ(senders.bucket_count(), buckets);
  EXPECT_LT(LongestBucket(requests), kLongestBucketByChance);
  EXPECT_LT(LongestBucket(senders), kLongestBucketByChance);
  EXPECT_TRUE(senders.begin()->second.IsError());
}

}  // namespace
}  // namespace orvane::wmail
