// The key server's answer to a request for chains, on its way through the loaders into the caches.

#include "fuzz/target.h"
#include "testing/device/colleagues.h"
#include "user/user.h"

namespace orvane::test {
namespace {

constexpr char kEndpoint[] = "sigchainBatch";

// The variant says whether the own user is loaded, and whether from scratch. The clock stands
// still, so that the server's links, and so the answers saved by one run, are the same in the next.
class BatchAnswers : public FuzzTarget, protected Colleagues {
 public:
  BatchAnswers() : Colleagues(FakeClock::Mode::kFrozen) {
    server.SetAccountDomain("acme", "acme.example");
    bob_chain.Add(ChainDevice("Phone", DeviceType::PHONE));
    bob_chain.Approve(bob_desktop);
    server.Import(bob_chain);
    TestDevice(server, alice, {.name = "Phone", .pq = true, .clock = &clock}).Provision();
    laptop.Review();
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (uint8_t variant = 0; variant <= (kOwn | kFromScratch); ++variant) {
      laptop.Load(request(variant));
      server.Tamper<v1::GetSigchainBatchResponse>(kEndpoint, [&](const auto& answer) {
        seeds.push_back({variant, seedOf(answer, variant)});
      });
      laptop.Load(request(variant));
      server.Behave();
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const LoadUserArg arg = request(input.variant);
    const UserPtr before = loadHonestly(arg);

    if (!answerWith(input)) return false;
    const bool accepted = Accepts([&] {
      const UserPtr user = load(arg);
      Expect(user->GetUserID() == arg.GetUID(), "a load gives the user that was asked for");
      Expect(user->IsAncestor(before->TailLinkHash()), "a chain only grows");
      check(*user);
    });
    server.Behave();

    if (!accepted) {
      const UserPtr kept = laptop.Load(LoadUserArg(arg.GetUID()).SetStaleOK(true));
      Expect(kept->TailLinkHash().hash() == before->TailLinkHash().hash(),
             "a refused answer leaves the user as they were");
    }
    Expect(laptop.logouts == 0 || accepted, "a refused answer signs nobody out");
    laptop.logouts = 0;
    laptop.app().log.Clear();
    laptop.notices.Take();
    return accepted;
  }

 protected:
  static constexpr uint8_t kOwn = 1;
  static constexpr uint8_t kFromScratch = 2;

  // What of the answer the data is.
  virtual std::string seedOf(const v1::GetSigchainBatchResponse& answer, uint8_t /*variant*/) {
    return answer.SerializeAsString();
  }
  // False if the data cannot be an answer.
  virtual bool answerWith(const Input& input) {
    server.AnswerNext(kEndpoint, {.body = input.data});
    return true;
  }
  // What must hold of a user who was loaded from an accepted answer.
  virtual void check(const User& /*user*/) {}

  virtual LoadUserArg request(uint8_t variant) const {
    return LoadUserArg(variant & kOwn ? alice : bob)
        .SetNeedAllChainsAndPreimages()
        .SetNeedFingerprint(true)
        .SetForceLatest()
        .SetFromScratch(variant & kFromScratch)
        .SetNoMutationDuringLoad(true);
  }

 private:
  // An answer about a user who was not asked for is refused with std::out_of_range, which reaches
  // the host as error 1.
  UserPtr load(const LoadUserArg& arg) {
    try {
      return laptop.Load(arg);
    } catch (const std::out_of_range& error) {
      throw ClientException(ErrorCode::kGeneric, error.what(), ExtCode::kNone);
    }
  }

  // An earlier input may have added unsigned links, after which the honest chain is a fork.
  UserPtr loadHonestly(LoadUserArg arg) {
    arg.SetFromScratch(false);
    std::optional<UserPtr> user;
    // NOLINTBEGIN(bugprone-unchecked-optional-access): set when the load is accepted
    if (Accepts([&] { user = laptop.Load(arg); }) &&
        (*user)->GetSeqno() == server.Seqno(arg.GetUID())) {
      return *user;
    }
    // NOLINTEND(bugprone-unchecked-optional-access)
    user.reset();
    laptop.RestartWithoutDatabase();
    return laptop.Load(arg);
  }
};

// The e-mail chain of Bob's address, as it comes in the answer to the load that a lookup of the
// address makes (the loader asks for the address's chain beside Bob's own). The data is Bob's part
// of the answer that concerns the address: its chain, its name and the proof of absence, in a
// SigchainBatchResponse that takes their place in the honest answer. The variant says whether the
// load is from scratch or continues what Alice holds.
class EmailChains : public BatchAnswers {
 private:
  static void keepEmailPart(v1::SigchainBatchResponse& part) {
    v1::SigchainBatchResponse kept;
    *kept.mutable_email_chain() = part.email_chain();
    if (part.has_email_iden()) *kept.mutable_email_iden() = part.email_iden();
    if (part.has_email_chain_nonexistence_proof()) {
      *kept.mutable_email_chain_nonexistence_proof() = part.email_chain_nonexistence_proof();
    }
    part = std::move(kept);
  }

  std::string seedOf(const v1::GetSigchainBatchResponse& answer, uint8_t /*variant*/) override {
    v1::SigchainBatchResponse part = answer.results().at(bob.str()).response();
    keepEmailPart(part);
    return part.SerializeAsString();
  }

  bool answerWith(const Input& input) override {
    v1::SigchainBatchResponse part;
    if (!part.ParseFromString(input.data)) return false;
    server.Tamper<v1::GetSigchainBatchResponse>(kEndpoint, [part](auto& answer) {
      const auto result = answer.mutable_results()->find("bob");
      if (result == answer.mutable_results()->end()) return;
      v1::SigchainBatchResponse& honest = *result->second.mutable_response();
      honest.clear_email_chain();
      honest.clear_email_iden();
      honest.clear_email_chain_nonexistence_proof();
      honest.MergeFrom(part);
    });
    return true;
  }

  // The address must still be Bob's, and his key the one on his own chain.
  void check(const User& user) override {
    Expect(user.HasEmail(kAddress), "the address that was required is the user's");
    const auto half = user.GetLatestPUKPublicHalf(/*allow_stranded=*/false);
    Expect(half && half->EncryptionKey() == genuine_, "the address leads to the user's own key");
  }

  LoadUserArg request(uint8_t variant) const override {
    return LoadUserArg(bob)
        .AddRequiredEmail(NormalizedWmailAddress(kAddress))
        .SetNeedFingerprint(true)
        .SetForceLatest()
        .SetFromScratch(variant & kFromScratch)
        .SetNoMutationDuringLoad(true);
  }

  static constexpr char kAddress[] = "bob@example.com";

  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): Bob's chain has a key
  const PUKPublicHalf::EncryptionPublicKey genuine_ =
      laptop.Load(LoadUserArg(bob))->GetLatestPUKPublicHalf(false)->EncryptionKey();
};

const bool kRegistered =
    RegisterTarget<BatchAnswers>("batch_answers") && RegisterTarget<EmailChains>("email_chains");

}  // namespace
}  // namespace orvane::test
