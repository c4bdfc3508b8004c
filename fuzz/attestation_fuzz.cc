// A remote participant's identity as a device verifies it: the signed attestation that the key
// server hands out, checked against the provider's key set, which the provider serves through the
// key server's proxy; and the key server's whole answer, as a meeting's identities manager takes
// it.

#include "core/proto_util.h"
#include "core/versioned_bytes.h"
#include "core/worker_thread_pool.h"
#include "fuzz/target.h"
#include "idp/identity_poster.h"
#include "idp/meeting_identities_manager.h"
#include "idp/signed_attestation.h"
#include "idp/user_for_verification.h"
#include "keys/device_key.h"
#include "proto/client/meeting_message.pb.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "testing/idp/organisation.h"

namespace orvane::test {
namespace {

// Each run has one fuzzed half and one genuine half, so that a mutated key set meets a real
// attestation and a mutated attestation meets the real key set. The Organisation base is built
// before the members, which lets alice_ take it in her initialiser.
class IdpAttestations : public FuzzTarget, Organisation {
 public:
  std::vector<Input> Seeds() override {
    return {{kAttestation, genuine_}, {kKeySet, provider.KeySetText()}};
  }

  bool Run(const Input& input) override {
    alice_.client.app.log.Clear();
    // An even variant fuzzes the attestation and an odd one the key set: 7 % 2 is 1, which is
    // kKeySet.
    const bool fuzzes_keys = input.variant % kVariants == kKeySet;
    // Called in both cases, so that a key set from an earlier input does not stay in place when
    // the attestation is the fuzzed half.
    provider.ServeKeySetText(fuzzes_keys ? std::optional(input.data) : std::nullopt);
    const std::string& attestation = fuzzes_keys ? genuine_ : input.data;
    IdpManager& manager = alice_.ResetManager();

    const bool accepted = Accepts([&] {
      // Parsing belongs inside Accepts too, since bytes that are no such message make
      // ParseProtoOrThrow throw, and that counts as a refusal.
      const SignedIDPAttestationV1 signed_attestation(
          ParseProtoOrThrow<v1::SignedIDPAttestation>(attestation));
      const UserForIdpVerificationWithoutSigchains alice(
          alice_.uid, alice_.client.device_key->PublicSigningKey(), FQDN(provider.Domain()),
          FQDN(kDomain), alice_.login.email, kCommercialCloudId);
      const IdentityAttestationData data =
          manager.VerifyIAT(alice_.client.Ctx(), alice, signed_attestation);
      Expect(data.iss == provider.Url(), "an attestation is verified only as her provider's");
      // A missing address passes, as does a missing name below; what may not happen is that a
      // different one is shown.
      Expect(data.email.empty() || data.email == alice_.login.email,
             "an attestation shows no address but hers");
      Expect(data.name.empty() || data.name == alice_.login.name,
             "an attestation shows no name but hers");
    });
    // Runs for refused inputs as well as accepted ones. The log was cleared at the start of the
    // run, so a line found here belongs to this input.
    for (const LogLine& line : alice_.client.app.log.All()) {
      Expect(line.text.find(provider.Domain()) == std::string::npos &&
                 line.text.find(kDomain) == std::string::npos,
             "the log names neither the provider nor the organisation");
    }
    return accepted;
  }

 private:
  // The key server's answer, or the provider's key set with her genuine attestation.
  enum Variant : uint8_t { kAttestation, kKeySet, kVariants };

  // Lets Alice post as a device would, then takes the serialized attestation out of the last such
  // request that the server received.
  std::string postGenuine() {
    alice_.Post();
    return server.Requests<v1::PostIDPAttestationRequest>("attestation")
        .back()
        .signed_attestation()
        .serialized();
  }

  Employee alice_{*this, "alice"};
  // Must stay below alice_: members are initialised in the order of their declaration, and
  // postGenuine uses her.
  const std::string genuine_ = postGenuine();
};

// The key server's answer for Alice, whose token on the board shares all, as Bob's meeting judges
// her.
class MeetingIdentities : public FuzzTarget,
                          Organisation,
                          IWexaMeetingApp,
                          identity::IUserUISender {
 public:
  MeetingIdentities() {
    worker_->Start(bob_.client.Ctx(), "idp_worker");
    alice_.Post();
  }
  // The members declared after worker_, among them identities_ and verdicts_, are destroyed before
  // it. Stopping the thread here keeps its tasks from touching them once they are gone.
  ~MeetingIdentities() override { worker_->Stop(); }

  std::vector<Input> Seeds() override {
    v1::GetIDPAttestationResponse answer;
    // Reads back what the constructor had Alice post, so the seed holds a genuine attestation.
    answer.mutable_signed_attestation()->set_serialized(
        server.Requests<v1::PostIDPAttestationRequest>("attestation")
            .back()
            .signed_attestation()
            .serialized());
    answer.mutable_info()->set_email(alice_.login.email);
    answer.mutable_info()->set_adn(kDomain);
    answer.mutable_info()->set_idp_domain(provider.Domain());
    return {{0, answer.SerializeAsString()}};
  }

  bool Run(const Input& input) override {
    bob_.client.app.log.Clear();
    verdicts_.clear();
    // Has to be in place before ProcessParticipantInfo, which sets off the request that this
    // answers.
    server.AnswerNext("attestation", {.body = input.data});
    const ParticipantInfoUser alice(
        {.uid = alice_.uid.str(),
         .participant = alice_.seat,
         .device_public_key_hex = alice_.client.device_key->PublicSigningKeyHex()});
    // Kicked as well, so that each run judges her afresh.
    identities_.ProcessParticipantInfo(bob_.client.Ctx(), {.keyed = {alice}, .kicked = {alice}});
    // The worker has one thread, so once this empty task is done, the tasks queued before it are
    // done too, and verdicts_ can be read without a lock.
    worker_->PushTask(bob_.client.Ctx(), [](const ContextPtr&) {}).get();

    Expect(verdicts_.size() == 1, "one verdict on her token");
    const ParticipantInfoUserIdentity& verdict = verdicts_.at(0);
    for (const LogLine& line : bob_.client.app.log.All()) {
      Expect(line.text.find(provider.Domain()) == std::string::npos,
             "the log does not name the provider");
    }
    if (verdict.get_verification_status() != ParticipantVerificationStatus::kVerified) {
      Expect(
          verdict.get_verification_status() == ParticipantVerificationStatus::kFailedVerification,
          "a verdict on a token that shares is verified or failed");
      return false;
    }
    const VerifiedIdentityAttestationData& data = verdict.get_identity_attestation_data();
    Expect(data.adn == kDomain && data.iss == provider.Url(),
           "she is verified only as of her domain, by its provider");
    // Stricter than in IdpAttestations: the token shares both the address and the name, so an
    // empty one is not accepted here.
    Expect(data.email == alice_.login.email && data.name == alice_.login.name,
           "she is verified only as herself");
    return true;
  }

 private:
  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override {
    // The board holds a single item, Alice's token; a query for another type or sender finds
    // nothing. The filter must name both.
    if (*filter.type != kISTItemType || *filter.from != alice_.seat) return {};
    client::IdentitySharingToken token;
    v1::IdentityVisibility& visibility = *token.mutable_id_visibility();
    visibility.set_share_attestation(true);
    visibility.mutable_identifier()->set_email(true);
    visibility.mutable_identifier()->set_name(true);
    // Computed from her sharing key and the visibility, so the flags above have to be final by
    // now.
    token.set_auth_token(ToString(
        IdentityPoster::IdentityVisibilityAuthToken(ToBytes(alice_.sharing_key), visibility)));
    // As her poster has put it on the board.
    return {BulletinBoardItem(alice_.seat, kISTItemType,
                              prependLatestVersion(protoSerializeToBytes(token)))};
  }
  void SendUserIdentity(const ContextPtr&, const MeetingParticipant&,
                        const ParticipantInfoUserIdentity& identity, const std::string&) override {
    verdicts_.push_back(identity);
  }

  Employee alice_{*this, "alice"};
  Employee bob_{*this, "bob"};
  const std::unique_ptr<WorkerThreadPool> worker_ =
      CreateWorkerThread(&bob_.client.logger, bob_.client.manager.get());
  const MeetingDesc meeting_{"123", "uuid"};
  // Only the worker's one thread adds to them, and only while Run waits for it.
  std::vector<ParticipantInfoUserIdentity> verdicts_;
  // This object plays both the meeting app that reads the board and the sender that receives
  // verdicts. It comes last because its initialiser uses bob_, worker_ and meeting_.
  identity::MeetingIdentitiesManager identities_{&bob_.client.gctx, this,     *worker_, *this,
                                                 nullptr,           meeting_, bob_.seat};
};

// The constants exist for their initialisers, which register the targets when the program's static
// objects are set up.
const bool kRegistered = RegisterTarget<IdpAttestations>("idp_attestations");
const bool kMeetingRegistered = RegisterTarget<MeetingIdentities>("meeting_identities");

}  // namespace
}  // namespace orvane::test
