/*
 * Runs the finder against a test server: once for a user's public keys and for the secrets on her
 * own device, and once with a batch of good and bad IDs.
 */
#include "voicemail/sigchain_voicemail_key_finder.h"

#include <gmock/gmock.h>

#include "testing/device/colleagues.h"
#include "testing/runtime/errors.h"
#include "voicemail/manifest.h"

namespace orvane::voicemail {
namespace {

using test::FailsWith;

EntityID User(const std::string& name, uint32_t cloud = 0) {
  return {EntityType::E2E_USER, name, cloud};
}

class VoicemailKeyFinderTest : public testing::Test, public test::Colleagues {
 protected:
  SigchainVoicemailKeyFinder finder{laptop.gctx()};
};

TEST_F(VoicemailKeyFinderTest, FindsThePostQuantumKeyThatItsOwnerCanRead) {
  test::TestDevice tablet(server, Enroll("carol"), {.pq = true, .clock = &clock});
  tablet.Provision();
  const voicemail_proto::VoicemailEntityID carol = User("carol").ToProto();

  // The laptop's finder supplies the public keys to seal to; the secrets come from a finder in the
  // tablet's context. The manifest has no entries, as only its box matters here.
  const std::string manifest = encrypt_manifest({finder.GetEntity(laptop.Ctx(), carol, {})}, {});
  const EntityWithSecrets secrets =
      SigchainVoicemailKeyFinder(tablet.gctx()).GetEntityWithSecrets(tablet.Ctx(), carol, {});
  EXPECT_TRUE(decrypt_manifest(manifest, secrets).is_pqc);
}

TEST_F(VoicemailKeyFinderTest, ABadIdFailsAlone) {
  const EntityID group(EntityType::E2E_GROUP, "sales", 0);
  // Enrolled but never provisioned, so there is no chain to load.
  const EntityID without_chain = User(Enroll("dan").str());
  const auto found = finder.GetEntityBatch(laptop.Ctx(), {{User("bob"), {}},
                                                          {User("alice"), {}},
                                                          {User("alice", 2), {}},
                                                          {User(""), {}},
                                                          {without_chain, {}},
                                                          {group, {}},
                                                          {EntityID(), {}},
                                                          {{EntityType(7), "odd", 0}, {}}});
  // Eight IDs go in; the one of type 7 gets no result.
  EXPECT_EQ(found.size(), 7);
  EXPECT_EQ(found.at(User("bob")).GetResult().get_entity_id().GetID(), "bob");
  // Both IDs share one UserID, which the batch takes only once. The map's order decides which of
  // them is refused, so the test asks only that exactly one is.
  EXPECT_NE(found.at(User("alice")).IsError(), found.at(User("alice", 2)).IsError());
  EXPECT_TRUE(found.at(User("")).IsError());
  EXPECT_THAT(found.at(group), FailsWith(1, "E2E_GROUP not yet supported"));
  EXPECT_THAT(found.at(EntityID()), FailsWith(1, "UNKNOWN not yet supported"));
  EXPECT_THROW(found.at(without_chain).GetResultOrRethrow(), SigchainServerError);
}

}  // namespace
}  // namespace orvane::voicemail
