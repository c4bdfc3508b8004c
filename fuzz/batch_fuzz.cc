// The key server's answer to a request for chains, on its way through the loaders into the caches.

#include "fuzz/target.h"
#include "testing/chains/server_links.h"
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
// address makes (the loader asks for the address's chain beside Bob's own). The variant says
// whether the load is from scratch or continues what Alice holds, and what the data is:
// - Bob's part of the answer that concerns the address: its chain, its name and the proof of
//   absence, in a SigchainBatchResponse that takes their place in the honest answer;
// - (kForged) the owner of a chain that the harness makes for the address, as the server may: a
//   first byte of flags and the owner's id. The links of the chain are unsigned, but commit to
//   the address and the owner, so that mutations of the raw chain cannot name another owner; the
//   harness makes the commitments, and the cross-check with Bob's chain is all that stands. Alice
//   forgets the tails she saw before each such load, as a device does that looks up the address
//   for the first time.
class EmailChains : public BatchAnswers {
 public:
  std::vector<Input> Seeds() override {
    std::vector<Input> seeds = BatchAnswers::Seeds();
    for (const int variant : {kForged + 0, kForged | kFromScratch}) {
      seeds.push_back({static_cast<uint8_t>(variant), std::string(1, 0) + bob.str()});
    }
    return seeds;
  }

 private:
  static constexpr uint8_t kForged = 4;
  // The flags of a forged chain.
  static constexpr uint8_t kGroupOwner = 1;    // the owner's id is a group's
  static constexpr uint8_t kOwnerAgain = 2;    // a further link names Bob again
  static constexpr uint8_t kOtherCloud = 4;    // the root names another cloud
  static constexpr uint8_t kNoOwnerFirst = 8;  // a link naming nobody precedes the owner's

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
    if (input.variant & kForged) {
      if (input.data.empty()) return false;
      *part.mutable_email_chain() =
          forge(static_cast<uint8_t>(input.data[0]), input.data.substr(1));
      part.mutable_email_iden()->set_email(kAddress);
      laptop.RestartWithoutDatabase();
    } else if (!part.ParseFromString(input.data)) {
      return false;
    }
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

  // A chain for the address, its links dated as the server dates them, whose owner is `owner`.
  FetchedLinks forge(uint8_t flags, const std::string& owner) const {
    const int64_t time = ToUnixNanos(clock.UTCnow());
    EmailChain chain;
    const uint32_t cloud = genuine_chain_.GetCloudID() + (flags & kOtherCloud ? 1 : 0);
    chain.Append(EmailRootLink(kAddress, cloud, time));
    if (flags & kNoOwnerFirst) chain.Append(EmailOwnerLink(chain.state, std::monostate(), time));
    const email_sigchain_maker::Owner named = flags & kGroupOwner
                                                  ? email_sigchain_maker::Owner(GroupID(owner))
                                                  : email_sigchain_maker::Owner(UserID(owner));
    chain.Append(EmailOwnerLink(chain.state, named, time));
    if (flags & kOwnerAgain) chain.Append(EmailOwnerLink(chain.state, bob, time));
    return chain.links;
  }

  // The address must still be Bob's, his key the one on his own chain, and the chain that
  // confirms the address one that names Bob where Bob's chain says it does.
  void check(const User& user) override {
    Expect(user.HasEmail(kAddress), "the address that was required is the user's");
    const auto half = user.GetLatestPUKPublicHalf(/*allow_stranded=*/false);
    Expect(half && half->EncryptionKey() == genuine_, "the address leads to the user's own key");
    const email_sigchain::State* chain = user.EmailChain(kAddress);
    Expect(chain != nullptr, "the address that was required comes with its chain");
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): checked just above
    Expect(chain->GetOwnerEntity() == GroupMember(bob), "the address's chain names the user");
    Expect(chain->GetSeqno() == genuine_chain_.GetSeqno() &&
               chain->GetCloudID() == genuine_chain_.GetCloudID(),
           "the address's chain is as long as the user's chain says, and in the user's cloud");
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

  const UserPtr genuine_user_ = laptop.Load(request(0));
  const PUKPublicHalf::EncryptionPublicKey genuine_ =
      Present(genuine_user_->GetLatestPUKPublicHalf(false), "Bob's chain has a key")
          .EncryptionKey();
  const email_sigchain::State genuine_chain_ =
      Present(genuine_user_->EmailChain(kAddress), "the load required the address");
};

const bool kRegistered =
    RegisterTarget<BatchAnswers>("batch_answers") && RegisterTarget<EmailChains>("email_chains");

}  // namespace
}  // namespace orvane::test
