// The key server's answer to a request for chains, on its way through the loaders into the caches.

#include "fuzz/target.h"
#include "testing/device/colleagues.h"

namespace orvane::test {
namespace {

constexpr char kEndpoint[] = "sigchainBatch";

// The variant says whether the own user is loaded, and whether from scratch.
class BatchAnswers : public FuzzTarget, Colleagues {
 public:
  BatchAnswers() {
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
        seeds.push_back({variant, answer.SerializeAsString()});
      });
      laptop.Load(request(variant));
      server.Behave();
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    const LoadUserArg arg = request(input.variant);
    const UserPtr before = loadHonestly(arg);

    server.AnswerNext(kEndpoint, {.body = input.data});
    const bool accepted = Accepts([&] {
      const UserPtr user = load(arg);
      Expect(user->GetUserID() == arg.GetUID(), "a load gives the user that was asked for");
      Expect(user->IsAncestor(before->TailLinkHash()), "a chain only grows");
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

 private:
  static constexpr uint8_t kOwn = 1;
  static constexpr uint8_t kFromScratch = 2;

  // An answer about a user who was not asked for is refused with std::out_of_range, which reaches
  // the host as error 1.
  UserPtr load(const LoadUserArg& arg) {
    try {
      return laptop.Load(arg);
    } catch (const std::out_of_range& error) {
      throw ClientException(ErrorCode::kGeneric, error.what(), ExtCode::kNone);
    }
  }

  LoadUserArg request(uint8_t variant) const {
    return LoadUserArg(variant & kOwn ? alice : bob)
        .SetNeedAllChainsAndPreimages()
        .SetNeedFingerprint(true)
        .SetForceLatest()
        .SetFromScratch(variant & kFromScratch)
        .SetNoMutationDuringLoad(true);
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

const bool kRegistered = RegisterTarget<BatchAnswers>("batch_answers");

}  // namespace
}  // namespace orvane::test
