// The two sides of a meeting's identities together: sharing one's own, and judging the others'.

#include <algorithm>
#include <functional>
#include <list>

#include "idp/identity_poster.h"
#include "idp/meeting_identities_manager.h"
#include "keys/device_key.h"
#include "proto/orvaned/v1/attestation.pb.h"
#include "proto/orvaned/v1/event_post.pb.h"
#include "testing/host/pump.h"
#include "testing/idp/organisation.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/no_room_for_threads.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using enum ParticipantVerificationStatus;
using namespace std::chrono_literals;

// Gives the latest item of each participant.
class Board {
 public:
  void Post(const BulletinBoardItem& item) { items_.Add(item); }
  // Counts superseded posts too, since nothing is removed, so a test can tell that another one has
  // arrived.
  size_t size() const { return items_.size(); }

  // The filter must have both `type` and `from` set, as they are dereferenced unchecked. Each
  // later match replaces the one before, so the result has one item, or none if nothing matched.
  std::vector<BulletinBoardItem> Find(const BulletinBoardFilter& filter) const {
    std::vector<BulletinBoardItem> latest;
    for (const BulletinBoardItem& item : items_.All()) {
      if (item.type == *filter.type && item.from == *filter.from) latest = {item};
    }
    return latest;
  }

 private:
  Recorder<BulletinBoardItem> items_;
};

// One call of SendUserIdentity as a test sees it. `about` is the participant's hwid, and `failure`
// the text that came with the status.
struct Verdict {
  std::string about;
  ParticipantVerificationStatus status;
  VerifiedIdentityAttestationData data;
  std::string failure;
};

// An employee in the meeting, with their host.
class Attendee : public Employee, public IWexaMeetingApp, public identity::IUserUISender {
 public:
  Attendee(Organisation& organisation, Board& board, const std::string& name)
      : Employee(organisation, name), board_(board) {
    worker_->Start(client.Ctx(), "meeting_worker");
    identity_worker_->Start(client.Ctx(), "idp_worker");
  }
  // Members go only after this body has run, so both pools have stopped before the poster and the
  // manager that their jobs use are destroyed.
  ~Attendee() override { Leave(); }

  void Initialize() {
    v1::IdentitySharingKey key;
    key.set_key(sharing_key);
    poster_.Initialize(client.Ctx(), key, {});
  }

  void Choose(bool share, bool email, bool name) {
    poster_.SetIdentityAttestationSettings(client.Ctx(), share, email, name);
  }

  // Returns when the token is on the board.
  void Publish(bool share, bool email, bool name) {
    // Counted before the choice is made: a token posted quickly would otherwise be in the count
    // already, and the wait below would not end.
    const size_t before = board_.size();
    Choose(share, email, name);
    // Only the first call initialises, because the poster throws on a second attempt.
    if (!poster_.IsInitialized()) Initialize();
    PumpUntil([&] { return board_.size() > before; }, "a token");
  }

  void StartJudging(const ParticipantInfo& info) {
    identities_.ProcessParticipantInfo(client.Ctx(), info);
  }

  // Returns the verdicts that arrive up to the end of the job. The pool has one thread, so the
  // empty task runs only once the jobs queued ahead of it are over. An earlier job that is still
  // running is waited for as well, and what it reports after the Clear() is included.
  std::vector<Verdict> Judge(const ParticipantInfo& info) {
    verdicts_.Clear();
    StartJudging(info);
    Await(identity_worker_->PushTask(client.Ctx(), [](const ContextPtr&) {}));
    return verdicts_.All();
  }

  // Cancels the job that is running, and waits for it.
  void InterruptJudging() {
    identity_worker_->StopAppType(client.Ctx());
    identity_worker_->StartAppType(client.Ctx());
  }

  void Leave() {
    // The check lets a test leave early, though the destructor calls this again.
    for (auto* pool : {worker_.get(), identity_worker_.get()}) {
      if (!pool->IsStopped()) pool->Stop();
    }
  }

  // Takes the device key as it is at the time of the call: an entry made earlier keeps the old
  // key.
  ParticipantInfoUser Entry() const {
    return ParticipantInfoUser({.uid = uid.str(),
                                .participant = seat,
                                .device_public_key_hex = client.device_key->PublicSigningKeyHex()});
  }

  // What the poster tells the host about this attendee's own attestation. Results already taken
  // with Next() still count in size().
  Recorder<ErrorOrResult<IdentityAttestationPostResult>> results;

 private:
  void PostToBoard(const BulletinBoardItem& item) override { board_.Post(item); }
  std::vector<BulletinBoardItem> GetFromBoard(const BulletinBoardFilter& filter) override {
    return board_.Find(filter);
  }
  void OnIdentityAttestationPostResultForMeeting(
      const ErrorOrResult<IdentityAttestationPostResult>& result) override {
    results.Add(result);
  }
  void SendUserIdentity(const ContextPtr&, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& failure) override {
    verdicts_.Add({participant.hwid, identity.get_verification_status(),
                   identity.get_identity_attestation_data(), failure});
  }

  Board& board_;
  Recorder<Verdict> verdicts_;
  // The same for every attendee, which puts them all in one meeting.
  const MeetingDesc meeting_{"123", "uuid"};
  // The pools are declared ahead of the poster and the manager, which bind references to them on
  // construction and are destroyed before them.
  const std::unique_ptr<WorkerThreadPool> worker_ =
      CreateWorkerThread(&client.logger, client.manager.get());
  const std::unique_ptr<WorkerThreadPool> identity_worker_ =
      CreateWorkerThread(&client.logger, client.manager.get());
  IdentityPoster poster_{&client.gctx, *worker_, this, meeting_, seat};
  // The poster is also the manager's self callback: a verdict on one's own seat goes through it
  // and comes out in `results`.
  identity::MeetingIdentitiesManager identities_{
      &client.gctx, this, *identity_worker_, *this, &poster_, meeting_, seat};
};

// Looks at the status alone. Tests that care about the data or the failure text match those fields
// themselves.
auto HasStatus(ParticipantVerificationStatus status) { return Field(&Verdict::status, status); }

class MeetingIdentitiesTest : public ::testing::Test, public Organisation {
 protected:
  // Errors that reach the host app fail a test even if its own expectations hold. Attendees a test
  // creates for itself are not looked at.
  void TearDown() override {
    EXPECT_THAT(alice_.client.app.errors.All(), IsEmpty());
    EXPECT_THAT(bob_.client.app.errors.All(), IsEmpty());
  }

  // Runs `start`, and returns when its request for `target` is on its way and stuck.
  static void Stall(Attendee& attendee, const std::string& target,
                    const std::function<void()>& start) {
    WebLink& web = attendee.client.app.web;
    // Requests held earlier may still be there, so the wait is for one more than now. The fault
    // goes in before `start`, or the request could get past it.
    const size_t held = web.held();
    web.Inject(WebLink::Fault::kHoldRequest, target);
    start();
    PumpUntil([&] { return web.held() > held; }, target);
  }

  // Comes before the attendees, which keep a reference to it, and `just_alice_` comes after the
  // one whose entry it copies.
  Board board_;
  Attendee alice_{*this, board_, "alice"};
  Attendee bob_{*this, board_, "bob"};
  const ParticipantInfo just_alice_{.keyed = {alice_.Entry()}};
};

TEST_F(MeetingIdentitiesTest, OthersSeeEachChoiceOnceAndNothingBeyondIt) {
  // She has posted nothing yet, and that too is a verdict.
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kNoIdentity)));

  alice_.Publish(true, false, true);
  const VerifiedIdentityAttestationData shown{
      .name = "Dr alice", .adn = kDomain, .iss = provider.Url(), .idp_type = provider.Domain()};
  EXPECT_THAT(bob_.Judge(just_alice_),
              ElementsAre(AllOf(HasStatus(kVerified), Field(&Verdict::data, shown))));
  // Her token is the one already judged, so there is nothing new to report.
  EXPECT_THAT(bob_.Judge(just_alice_), IsEmpty());

  alice_.Publish(true, true, false);
  const Verdict changed = bob_.Judge(just_alice_).at(0);
  // Joined with a slash, so one comparison shows both that the email is there and that the name is
  // now empty.
  EXPECT_EQ(changed.data.email + "/" + changed.data.name, "alice@acme.example/");

  // Her leaving makes Bob forget the verdict, and the same token is then judged anew.
  bob_.Judge({.left = {alice_.Entry()}});
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kVerified)));

  // Withdrawing is a post as well: it replaces her earlier token on the board.
  alice_.Publish(false, false, false);
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kNoIdentity)));
  // One for each of the two choices that shared something. Neither the withdrawal nor Bob's
  // judging took another.
  EXPECT_EQ(provider.SnapshotRequests(), 2);
}

TEST_F(MeetingIdentitiesTest, ATokenThatDoesNotParseCountsAsNone) {
  alice_.Publish(true, true, true);
  const std::string type = kISTItemType;
  // Find() gives her current token. The copy, one byte short, becomes the latest from her seat
  // once posted.
  BulletinBoardItem cut_short = board_.Find({.type = &type, .from = &alice_.seat}).at(0);
  cut_short.data.pop_back();
  board_.Post(cut_short);
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kNoIdentity)));
  EXPECT_TRUE(bob_.client.app.HasLogged("failed to parse IST from: "));
}

TEST_F(MeetingIdentitiesTest, TheHostHearsTheVerdictOnItsUsersCurrentChoice) {
  alice_.Publish(true, true, true);
  // A successful post says nothing by itself. The result comes when her own manager has judged her
  // token.
  EXPECT_THAT(alice_.results.All(), IsEmpty());
  alice_.Judge(just_alice_);
  EXPECT_THAT(alice_.results.Next(), Succeeds());

  alice_.Publish(true, false, false);
  server.FailNext("attestation", ApiError::Denied("no"));
  alice_.Judge(just_alice_);
  EXPECT_THAT(alice_.results.Next(), FailsWith(ErrorCode::kGeneric));
  // The single failure sends two events, which may come after the result and in either order.
  PumpUntil([&] { return server.CallCount("event") == 2; }, "telemetry");
  std::vector<v1::UnexpectedErrorTyp> reported;
  for (const auto& post : server.Requests<v1::PostEventRequest>("event")) {
    reported.push_back(post.unexpected_error_event().typ());
  }
  EXPECT_THAT(reported, ::testing::UnorderedElementsAre(v1::UE_ID_VERIFY, v1::UE_IDP_SETUP));

  alice_.Publish(true, true, false);
  // Her manager is held while fetching the attestation for (true, true, false). By the time the
  // answer is let through, (true, false, true) is on the board.
  Stall(alice_, "attestation", [&] { alice_.StartJudging(just_alice_); });
  alice_.Publish(true, false, true);
  alice_.client.app.web.Release();
  // With nobody in the update, this only waits for the released job to finish.
  alice_.Judge({});
  EXPECT_EQ(alice_.results.size(), 2) << "that verdict was on an earlier choice";

  EXPECT_THAT([&] { alice_.Initialize(); }, ThrowsError(ErrorCode::kGeneric, "already"));
}

TEST_F(MeetingIdentitiesTest, AFailedPostingIsReportedAndPublishesNothing) {
  alice_.Initialize();
  // An empty token makes the posting fail before anything gets to the board. The real one is put
  // back below.
  alice_.manager().SetIdpAccessToken("");
  alice_.Choose(true, true, true);
  EXPECT_THAT(alice_.results.Next(), FailsWith(ErrorCode::kTransient, "access token is not set"));

  alice_.manager().SetIdpAccessToken(alice_.login.access_token);
  alice_.Publish(true, true, true);
  // One post from two choices: the failed one left nothing behind. The count of results stays at
  // one because the second posting succeeded.
  EXPECT_EQ(board_.size(), 1);
  EXPECT_EQ(alice_.results.size(), 1);
}

// A choice that no thread could apply is reported, and keeps no later one from being applied.
TEST_F(MeetingIdentitiesTest, AChoiceThatNoThreadCanApplyIsReportedAndTheNextOneIsApplied) {
  alice_.Initialize();
  {
    // Lives only for this choice, so that threads can be started again for the next one.
    const NoRoomForThreads no_room;
    alice_.Choose(true, true, true);
  }
  EXPECT_THAT(alice_.results.Next(),
              FailsWith(ErrorCode::kGeneric, "identity settings could not be applied"));
  EXPECT_EQ(board_.size(), 0);

  alice_.Publish(true, false, true);
  EXPECT_EQ(board_.size(), 1);
}

TEST_F(MeetingIdentitiesTest, ANewChoiceOrLeavingEndsAPostingWithoutAWord) {
  alice_.Initialize();
  // The first choice gets stuck fetching the provider's keys, ahead of its snapshot request. The
  // one snapshot counted below is therefore the second choice's.
  Stall(alice_, provider.Url() + "/keys", [&] { alice_.Choose(true, true, true); });
  alice_.Publish(true, false, true);
  EXPECT_EQ(provider.SnapshotRequests(), 1);
  // The empty email shows that the token on the board is from the second choice, as the first
  // would have shared it.
  EXPECT_EQ(bob_.Judge(just_alice_).at(0).data.email, "");

  // This time the snapshot request itself is stuck when she leaves, and the board keeps its one
  // token.
  Stall(alice_, IdentityProvider::kSnapshotPath, [&] { alice_.Choose(true, true, true); });
  alice_.Leave();
  EXPECT_EQ(board_.size(), 1);
  EXPECT_THAT(alice_.results.All(), IsEmpty());
}

TEST_F(MeetingIdentitiesTest, AKeyServerThatLiesGetsNobodyVerified) {
  using Response = v1::GetIDPAttestationResponse;
  bob_.Publish(true, true, true);
  // Taken before Alice publishes, while the last request is still Bob's.
  const auto bobs = server.Requests<v1::PostIDPAttestationRequest>("attestation").back();
  alice_.Publish(true, true, true);

  // Each lie changes one thing in the server's answer, next to a part of the failure it must lead
  // to. The last is a genuine attestation, but signed with Bob's device key.
  const std::pair<std::function<void(Response&)>, std::string> lies[] = {
      {[](Response& answer) { answer.Clear(); }, "KeyServer didn't return an attestation"},
      {[](Response& answer) { answer.clear_info(); }, "participant's IDP domain is invalid"},
      {[](Response& answer) { answer.mutable_info()->set_adn("bank.example"); }, "code:30003"},
      {[](Response& answer) { answer.mutable_info()->set_idp_domain("evil.example"); },
       "code:30005"},
      {[&](Response& answer) { *answer.mutable_signed_attestation() = bobs.signed_attestation(); },
       "invalid pub key"},
  };
  for (const auto& [lie, reason] : lies) {
    server.Tamper<Response>("attestation", lie);
    // Alice is listed as kicked too, so her verdict is not remembered and her unchanged token is
    // judged again for the next lie. The data must be empty: nothing from the false answer is
    // shown.
    EXPECT_THAT(bob_.Judge({.keyed = {alice_.Entry()}, .kicked = {alice_.Entry()}}),
                ElementsAre(AllOf(HasStatus(kFailedVerification),
                                  Field(&Verdict::data, VerifiedIdentityAttestationData{}),
                                  Field(&Verdict::failure, HasSubstr(reason)))));
  }
}

// Her attestation for an earlier choice is genuine and still valid; her token says what she shows
// now.
TEST_F(MeetingIdentitiesTest, AKeyServerCannotShowWhatHerCurrentTokenHides) {
  alice_.Publish(true, true, true);
  const auto showing_all = server.Requests<v1::PostIDPAttestationRequest>("attestation").back();
  alice_.Publish(true, false, true);
  server.Tamper<v1::GetIDPAttestationResponse>("attestation", [&](auto& answer) {
    *answer.mutable_signed_attestation() = showing_all.signed_attestation();
  });
  const std::vector<Verdict> verdicts = bob_.Judge(just_alice_);
  ASSERT_THAT(verdicts, ElementsAre(HasStatus(kVerified)));
  // Verified, but without the email that the substituted attestation contains, because her latest
  // token shares only the name.
  EXPECT_EQ(verdicts[0].data.email + "/" + verdicts[0].data.name, "/Dr alice");
}

// A verdict is about who holds the seat: another device key or user there is judged afresh.
TEST_F(MeetingIdentitiesTest, ASeatThatChangesHandsIsJudgedAgain) {
  alice_.Publish(true, true, true);
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kVerified)));
  const DeviceKey other = DeviceKey::KeyGen(false);
  // The same user and seat with another device key. The next entry changes the user as well, while
  // the board still has Alice's token for the seat.
  ParticipantInfoUser rekeyed({.uid = alice_.uid.str(),
                               .participant = alice_.seat,
                               .device_public_key_hex = other.PublicSigningKeyHex()});
  ParticipantInfoUser taken_over(
      {.uid = bob_.uid.str(),
       .participant = alice_.seat,
       .device_public_key_hex = bob_.client.device_key->PublicSigningKeyHex()});
  for (const ParticipantInfoUser& entry : {rekeyed, taken_over}) {
    EXPECT_THAT(bob_.Judge({.keyed = {entry}}), ElementsAre(HasStatus(kFailedVerification)));
  }
  // The seat's last verdict was about Bob's user and key, so Alice gets a new one though her token
  // never changed.
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kVerified)));
}

TEST_F(MeetingIdentitiesTest, AGuestRegistersOnceAndVerifiesAllOfTwelve) {
  // A list, because the poster and the manager hold pointers into their Attendee, which must stay
  // where it was built.
  std::list<Attendee> crowd;
  ParticipantInfo info;
  for (int i = 0; i < 12; ++i) {
    crowd.emplace_back(*this, board_, "user" + std::to_string(i)).Publish(true, true, true);
    info.keyed.push_back(crowd.back().Entry());
  }
  // Bob has signed in by now. As a guest with a fresh key he must post that key before he can
  // verify others.
  bob_.client.gctx.setInitAuthOptions({.is_ephemeral = true, .is_anonymous = true});
  bob_.client.device_key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(false));

  const std::vector<Verdict> verdicts = bob_.Judge(info);
  EXPECT_EQ(verdicts.size(), 12);
  for (const Verdict& verdict : verdicts) EXPECT_EQ(verdict.data.name, "Dr " + verdict.about);
  EXPECT_EQ(bob_.client.app.web.CountRequests("deviceKey"), 2) << "one is from signing in";
  // Twelve verifications share one fetch of the provider's keys.
  EXPECT_EQ(bob_.client.app.web.CountRequests(provider.Url() + "/keys"), 1);
}

// Five verifications that never get an answer hold up the submission of the sixth. The job's limit
// counts from its start all the same: when it runs out, whatever is running or waiting is
// cancelled, no verification hands the host another request, and the worker goes on to the next
// update, which takes up everyone the job left without a verdict.
TEST_F(MeetingIdentitiesTest, AJobEndsAtItsLimitThoughNoVerificationEverDoes) {
  std::list<Attendee> crowd;
  ParticipantInfo info;
  for (int i = 0; i < 6; ++i) {
    crowd.emplace_back(*this, board_, "user" + std::to_string(i)).Publish(true, true, true);
    info.keyed.push_back(crowd.back().Entry());
  }
  struct Silence {
    std::string target;  // The request that never gets an answer.
    bool guest;
    size_t stuck;  // How many such requests the job makes: the others wait for them.
    size_t again;  // How many the next job makes.
    // How many attestations the key server hands out first. They are answered before the clock
    // moves, or the time in their device tokens would be five minutes behind the server's.
    size_t attested;
  };
  // In the first row five fetches hang and the sixth is never sent, then the next job fetches all
  // six, 11 in total. In the other rows one request hangs while the other verifications wait for
  // it, and the next job needs just one more. The last two rows get stuck only after five
  // attestations have arrived.
  const Silence silences[] = {
      {"attestation", false, 5, 6, 0},
      {"deviceKey", true, 1, 1, 0},
      {provider.Url() + "/.well-known", false, 1, 1, 5},
      {kDomain, false, 1, 1, 5},
  };
  int judges = 0;
  for (const auto& [target, guest, stuck, again, attested] : silences) {
    SCOPED_TRACE(target);
    // A new judge for each row, so that no keys, registration or verdicts carry over from the row
    // before.
    Attendee judge(*this, board_, "judge" + std::to_string(++judges));
    if (guest) {
      judge.client.gctx.setInitAuthOptions({.is_ephemeral = true});
      judge.client.device_key = std::make_shared<const DeviceKey>(DeviceKey::KeyGen(false));
    }
    WebLink& web = judge.client.app.web;
    // Signing in and earlier rows have made requests too, so only the increase is compared.
    const size_t before = web.CountRequests(target);
    const size_t attested_before = server.CallCount("attestation");
    web.Inject(WebLink::Fault::kDrop, target, WebLink::kAlways);
    judge.StartJudging(info);
    PumpUntil(
        [&] {
          return web.CountRequests(target) == before + stuck &&
                 server.CallCount("attestation") == attested_before + attested;
        },
        target);
    // The clock moves only once something is waiting on it for the job's 5 minutes, and then a
    // second past the limit.
    ASSERT_TRUE(clock.AwaitWaiter(5min));
    clock.Advance(5min + 1s);

    web.ClearFaults();
    const std::vector<Verdict> verdicts = judge.Judge(info);
    EXPECT_EQ(verdicts.size(), 6);
    for (const Verdict& verdict : verdicts) {
      EXPECT_THAT(verdict, HasStatus(kVerified)) << verdict.failure;
    }
    // Counted after the second job, so a request from a cancelled verification would show as one
    // too many.
    EXPECT_EQ(web.CountRequests(target), before + stuck + again)
        << "a cancelled verification asked again";
  }
}

TEST_F(MeetingIdentitiesTest, WhoeverWasLeftWithoutAVerdictIsTakenUpAgain) {
  alice_.Publish(true, true, true);
  // The job is cut off while Bob's request is held, so no verdict is remembered for Alice and the
  // same update is enough to judge her.
  Stall(bob_, "/.well-known", [&] { bob_.StartJudging(just_alice_); });
  bob_.InterruptJudging();
  EXPECT_THAT(bob_.Judge(just_alice_), ElementsAre(HasStatus(kVerified)));
}

// The host gives out the seats' ids, so it can pick a hundred that the standard library's unkeyed
// hash files in the first bucket of a table of a hundred, and each verdict would walk them all.
TEST(MeetingIdentitiesManager, SeatsChosenToShareABucketDoNot) {
  constexpr size_t kSeats = 100;
  identity::MeetingIdentitiesManager::SeenVisibilities seen;
  seen.reserve(kSeats);
  const size_t buckets = seen.bucket_count();
  // Tries seat numbers in turn and keeps those that the standard hash puts in bucket 0, roughly
  // one in `buckets`, until there are a hundred.
  for (uint64_t seat = 0; seen.size() < kSeats; ++seat) {
    const MeetingParticipant::MapKey key{{ToBytes("guest")}, seat};
    if (std::hash<MeetingParticipant::MapKey>()(key) % buckets == 0) seen.emplace(key, "");
  }
  // The keys were picked for this number of buckets. Had the table grown, they would no longer be
  // a fair trial.
  ASSERT_EQ(seen.bucket_count(), buckets);
  size_t longest = 0;
  for (size_t bucket = 0; bucket < buckets; ++bucket) {
    longest = std::max(longest, seen.bucket_size(bucket));
  }
  // A longest of 12 or more among a hundred keys in a hundred-odd buckets comes once in ten
  // million.
  EXPECT_LT(longest, 12u);
}

}  // namespace
}  // namespace orvane::test
