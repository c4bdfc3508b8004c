// Whom a user trusts with past mail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/device/correspondents.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

class DelegateGrantTest : public ::testing::Test, public Correspondents {
 protected:
  std::string CarolsFingerprint() { return Find("carol").at(0).get_fingerprint(); }

  Status Grant(const std::string& fingerprint) {
    return laptop.actor().GrantDelegateHistoricalAccess(laptop.Ctx(), "carol@example.com",
                                                        fingerprint, std::nullopt);
  }

  const UserID carol = Enroll("carol");
  UserChain carol_chain =
      server.Provision(carol, ChainDevice("Tablet", DeviceType::TABLET, /*pq=*/true));
};

TEST_F(DelegateGrantTest, SeedsAreBoxedOnlyForTheChainThatWasVerified) {
  // By holding the key to box for back, the server gets to answer again after the verification.
  server.TamperWithUser(carol, [](auto& result) {
    auto& parts = *result.mutable_response()->mutable_puk_pq_parts();
    for (v1::PerUserKeyPQPart& part : parts) part.clear_pq_encryption();
  });
  const std::string verified = CarolsFingerprint();
  carol_chain.Add(ChainDevice("Intruder", DeviceType::DESKTOP, /*pq=*/true));
  server.BeforeCall("sigchainBatch", [&](const ApiCall& call) {
    const auto request = call.Arg<v1::GetSigchainBatchRequest>();
    for (const auto& [uid, arg] : request.requests()) {
      if (std::ranges::count(arg.pq_key_types(), v1::PUK_PQ_ENCRYPTION) == 0) continue;
      server.ServeUserHonestly(carol);
      server.Import(carol_chain);
    }
  });

  const auto changed = FailsWith(ErrorCode::kFingerprintMismatch, "since it was verified");
  EXPECT_THAT(Grant(verified), changed);
  EXPECT_THAT(Grant(verified), FailsWith(ErrorCode::kFingerprintMismatch, "mismatch with current"));
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 0u);

  EXPECT_THAT(Grant(CarolsFingerprint()), Succeeds());
  EXPECT_EQ(server.CallCount("postDelegateKeyBoxes"), 1u);
}

}  // namespace
}  // namespace orvane::test
