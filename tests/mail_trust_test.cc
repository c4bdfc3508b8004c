// What mail makes of changed identities, of devices that come and go, and of shared keys.

#include <time.h>

#include <algorithm>
#include <limits>

#include "core/hex.h"
#include "mail/crypto/manifest_transport.h"
#include "mail/finder/sigchain_email_key_finder.h"
#include "proto/orvaned/v1/lookup.pb.h"
#include "session/push_topics.h"
#include "sigchain/user_state.h"
#include "storage/contact_storage.h"
#include "testing/chains/user_chain.h"
#include "tests/mail_fixture.h"
#include "user/user_actor.h"

namespace orvane::test {
namespace {

using namespace wmail;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class MailTrustTest : public MailFixture {
 protected:
  static SigchainFingerprintItem FingerprintOf(MailDevice& asker, const std::string& address) {
    return Require(asker.mail.HasIdentity(address)).get_sigchain_fingerprint();
  }

  // A copy of the first box under `address`, renamed to `id`, put before every other box.
  static Mail WithPlantedBoxFirst(const Mail& mail, const std::string& address,
                                  const std::string& id) {
    return Edited(mail, [&](Transport& transport) {
      auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
      RecipientBox planted =
          *std::ranges::find(boxes, NormalizedWmailAddress(address), recipient_address_of);
      planted.mutable_recipient_id()->set_id(id);
      boxes.Add(std::move(planted));
      std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
    });
  }

  MailDevice bob = NewUser("bob");
};

TEST_F(MailTrustTest, TellsWhatStandsBehindEachAddress) {
  const MailDevice carol = NewUser("carol", /*pq=*/false);
  server.AddUser({.uid = UserID("dana"), .email = "dana@example.com", .account_id = "acme"});
  server.AddVirtualMailbox(kDesk, {bob.uid});
  server.AddPlaintextGroup("all@example.com");

  using enum EmailIdentityStatus;
  const std::vector<std::string> addresses{
      "BOB@example.com", kCarol, "dana@example.com", kDesk, "all@example.com", kOutsider, kBob};
  std::vector<std::tuple<std::string, EmailIdentityStatus, bool, bool>> found;
  for (const EmailIdentityResponse& r :
       Require(alice.mail.Ask<MailApp::Identities>(&IWmail::HasIdentityByEmailBatch, addresses))) {
    found.emplace_back(r.email_address, r.status, r.is_e2ee, r.has_pqc_key);
  }
  EXPECT_EQ(found, (decltype(found){{kBob, VALID_IDENTITY, true, true},
                                    {kCarol, VALID_IDENTITY, true, false},
                                    {"dana@example.com", VALID_IDENTITY_NO_KEYS, false, false},
                                    {kDesk, VIRTUAL_USER_NO_IDENTITY, false, false},
                                    {"all@example.com", MAILING_LIST_NO_IDENTITY, false, false},
                                    {kOutsider, NO_IDENTITY, false, false},
                                    {kBob, VALID_IDENTITY, true, true}}));

  server.FailUser(bob.uid, OrvanedErrorCode::kSigchainUnavailable);
  EXPECT_THAT(alice.mail.HasIdentity(kBob), Not(Succeeds()));
}

TEST_F(MailTrustTest, AnAddressThatLosesItsIdentityWantsAnotherLook) {
  const std::string known = FingerprintOf(alice, kBob).fingerprint;
  server.SetEmail(bob.uid, "");
  alice.mail.service().NotifyDelegateUpdate(kBob);

  const EmailIdentityResponse identity = Require(alice.mail.HasIdentity(kBob));
  EXPECT_EQ(identity.status, EmailIdentityStatus::NO_IDENTITY);
  EXPECT_EQ(identity.get_sigchain_fingerprint().verfication_status,
            FingerprintVerificationStatus::REVERIFY);
  EXPECT_EQ(identity.get_sigchain_fingerprint().change.previous_fingerprint, known);
}

// The key server says that Bob's address belongs to a user who has no keys yet. Mail to him would
// then leave without his keys, so Alice is asked to look again before any is sent.
TEST_F(MailTrustTest, AKnownAddressThatTheServerCallsKeylessWantsAnotherLook) {
  const std::string known = FingerprintOf(alice, kBob).fingerprint;
  server.Tamper<v1::GetEntityInfoViaEmailBatchResponse>("entityInfoViaEmailBatch", [](auto& r) {
    auto& results = *r.mutable_results();
    if (results.contains(kBob)) results[kBob].mutable_response()->clear_uid();
  });
  alice.mail.service().NotifyDelegateUpdate(kBob);

  // Whatever the method would make of an address without keys: none leaves him out unasked.
  using enum KeyResolutionMethod;
  for (const KeyResolutionMethod method :
       {ExternalPlaintext, ExternalIgnore, ExternalDisallowed, ExternalPasswordEncrypted}) {
    SCOPED_TRACE(to_string(method));
    const auto refused =
        alice.mail.Compose({.to = {kBob}, .options = {.method = method, .force_latest = true}});
    ASSERT_THAT(refused, FailsWith(ErrorCode::kFingerprintChanged, StrCat("changed: ", kBob)));
    EXPECT_EQ(refused.GetError().changes.size(), 1u);
    EXPECT_EQ(refused.GetError().changes.at(0).previous_fingerprint, known);
  }
}

// The contact store, as it is, with a step of the test's between a read of `address` that finds no
// record and whatever the caller does next.
class ContactStoreWithPause : public contacts::SQLContactStorage {
 public:
  using SQLContactStorage::SQLContactStorage;

  std::optional<contacts::EmailRecord> GetContactEmailRecord(const ContextPtr& ctx,
                                                             const std::string& email) override {
    auto found = SQLContactStorage::GetContactEmailRecord(ctx, email);
    if (!found && email == address && pause) std::exchange(pause, nullptr)(ctx);
    return found;
  }

  std::string address;
  std::function<void(const ContextPtr&)> pause;
};

// Alice looks Bob up for the first time, and the lookup goes to track his fingerprint of its own
// accord. Meanwhile the key server adds a link to Bob's chain, and Alice, in another process or
// another call, verifies Bob's new fingerprint. The verification stands: the lookup's older
// fingerprint, tracked unasked, does not take its place, nor is the verified one reported changed.
TEST_F(MailTrustTest, AFingerprintTrackedUnaskedLeavesOneVerifiedMeanwhile) {
  const MailDevice phone = NewPhoneOf(bob);
  const auto store = alice.OnWorkerWithContext([](const ContextPtr&, GlobalContext& gctx) {
    auto hooked = std::make_shared<ContactStoreWithPause>(&gctx);
    gctx.setContactStorage(hooked);
    return hooked;
  });
  std::string verified;
  store->address = kBob;
  store->pause = [&](const ContextPtr& ctx) {
    GlobalContext& gctx = *alice.internals().GCtx();
    server.RevokeDevices(bob.uid, {phone.device_id()});
    const NormalizedWmailAddress address(kBob);
    verified = find_entity_by_email(address, gctx.GetEmailKeyFinder()->GetEntityFromEmail(
                                                 ctx, address, KeyFindOptions().SetForceLatest()))
                   .get_fingerprint();
    ASSERT_FALSE(gctx.GetUserActor()->VerifyFingerprint(ctx, kBob, verified).IsError());
  };
  const SigchainFingerprintItem first = FingerprintOf(alice, kBob);
  ASSERT_FALSE(store->pause) << "the lookup tracked nothing";
  ASSERT_NE(first.fingerprint, verified);

  const SigchainFingerprintItem now = FingerprintOf(alice, kBob);
  EXPECT_EQ(now.fingerprint, verified);
  EXPECT_EQ(now.verfication_status, FingerprintVerificationStatus::VERIFIED);
  EXPECT_THAT(alice.mail.Compose({.to = {kBob}, .options = {.force_latest = true}}), Succeeds());
}

TEST_F(MailTrustTest, AChangedFingerprintStopsMailUntilItIsVerified) {
  const SigchainFingerprintItem first = FingerprintOf(alice, kBob);
  EXPECT_EQ(first.verfication_status, FingerprintVerificationStatus::UNVERIFIED);
  const MailDevice phone = NewPhoneOf(bob);

  const Letter letter{.to = {kBob}, .options = {.force_latest = true}};
  const auto refused = alice.mail.Compose(letter);
  ASSERT_THAT(refused, FailsWith(ErrorCode::kFingerprintChanged, StrCat("changed: ", kBob)));
  const FingerprintChange change = refused.GetError().changes.at(0);
  EXPECT_EQ(change.previous_fingerprint, first.fingerprint);

  EXPECT_THAT(alice.mail.EncryptLabel(kBob, "Urgent"), FailsWith(ErrorCode::kFingerprintChanged));
  const auto notice =
      alice.mail.app.answers.TryTake<std::vector<FingerprintChange>>(alice.mail.last_request_id);
  EXPECT_THAT(notice.value(), ElementsAre(Field(&FingerprintChange::email, kBob)));

  EXPECT_THAT(alice.mail.VerifyFingerprint(kBob, first.fingerprint),
              FailsWith(ErrorCode::kFingerprintMismatch));
  EXPECT_THAT(alice.mail.Compose(letter), FailsWith(ErrorCode::kFingerprintChanged));

  ASSERT_THAT(alice.mail.VerifyFingerprint(kBob, change.fingerprint), Succeeds());
  EXPECT_THAT(alice.mail.Compose(letter), Succeeds());
  EXPECT_EQ(FingerprintOf(alice, kBob).verfication_status, FingerprintVerificationStatus::VERIFIED);
}

// Bob's address moves to Eve, and the key server names Eve, under it, as the shared desk's only
// delegate, while Alice still has Bob under it. Each address gets one box, so either Bob's or the
// delegate's would be left out, and Bob's might be sealed to Eve: Alice is asked to look again,
// whatever the order of the addresses, and also where one of them is a blind copy or her own From.
TEST_F(MailTrustTest, AnAddressThatLeadsToTwoUsersStopsTheMail) {
  MailDevice eve = NewUser("eve");
  ASSERT_THAT(alice.mail.VerifyFingerprint(kBob, FingerprintOf(alice, kBob).fingerprint),
              Succeeds());
  server.SetEmail(eve.uid, kBob);
  server.AddVirtualMailbox(kDesk, {alice.uid, eve.uid});

  const Letter letters[] = {{.to = {kDesk, kBob}},
                            {.to = {kBob, kDesk}},
                            {.to = {kBob}, .bcc = {kDesk}},
                            {.to = {kDesk}, .bcc = {kBob}},
                            {.from = kDesk, .to = {kBob}}};
  for (const Letter& letter : letters) {
    const auto refused = alice.mail.Compose(letter);
    ASSERT_THAT(refused, FailsWith(ErrorCode::kFingerprintChanged, StrCat("changed: ", kBob)));
    EXPECT_THAT(refused.GetError().changes, Not(IsEmpty()));
    for (const FingerprintChange& change : refused.GetError().changes) {
      EXPECT_EQ(change.email, kBob);
    }
  }
}

// Alice wrote for the shared desk while she was its delegate. By the time Bob reads it, the desk's
// only delegate is Carol, under the address that has moved from Alice to her; Bob's device has met
// Carol under it, and still has Alice's chain under it too. The delegate that the desk's lookup
// names is Carol, not whoever holds the address: Alice is no delegate of the desk, and Bob is told.
TEST_F(MailTrustTest, MailFromAFormerDelegateWhoseAddressMovedOnSaysSo) {
  MailDevice carol = NewUser("carol");
  server.AddVirtualMailbox(kDesk, {alice.uid});
  ASSERT_THAT(bob.mail.Compose({.to = {kAlice}}), Succeeds());
  const Mail written = Deliver(Require(alice.mail.Compose({.from = kDesk, .to = {kBob}})), kBob);

  server.SetEmail(carol.uid, kAlice);
  server.AddVirtualMailbox(kDesk, {carol.uid});
  ASSERT_THAT(bob.mail.HasIdentity(kAlice), Succeeds());
  const EmailVerification verification = Require(bob.mail.Read(written)).verification;
  EXPECT_EQ(verification.status, EmailVerificationStatus::WARN);
  EXPECT_THAT(verification.msg,
              HasSubstr("This email was sent by a delegate who is no longer authorized."));
}

// A delegate reads the mailbox's sent mail as it was signed: the signer's address has moved on
// since, which the reader is told of, and the recipients that were signed are still shown.
TEST_F(MailTrustTest, SentMailOfAMailboxStillOpensAfterItsSignersAddressMoved) {
  MailDevice carol = NewUser("carol");
  server.AddVirtualMailbox(kDesk, {alice.uid, bob.uid});
  const Mail sent = Require(alice.mail.Compose({.from = kDesk, .to = {kCarol}}));

  server.SetEmail(alice.uid, "alice.smith@example.com");
  const auto read = bob.mail.Read(sent, MailboxType::SENT);
  ASSERT_THAT(read, Succeeds());
  EXPECT_EQ(read.GetResult().verification.status, EmailVerificationStatus::WARN);
  EXPECT_THAT(read.GetResult().verification.msg,
              HasSubstr("This email was sent with a different signer email."));
  EXPECT_TRUE(read.GetResult().verification.entity_resolutions.contains(kCarol));
}

// A draft in a shared mailbox is for the mailbox's delegates. One of them listed as a recipient
// keeps their box, rather than giving the address to the draft's keyless stand-in.
TEST_F(MailTrustTest, ADelegateNamedInADraftOfTheMailboxStillReadsIt) {
  server.AddVirtualMailbox(kDesk, {alice.uid, bob.uid});
  for (const Letter& letter :
       {Letter{.from = kDesk, .options = {.method = KeyResolutionMethod::Draft}},
        Letter{.from = kDesk, .to = {kBob}, .options = {.method = KeyResolutionMethod::Draft}},
        Letter{.from = kDesk, .bcc = {kBob}, .options = {.method = KeyResolutionMethod::Draft}}}) {
    const Mail draft = Require(alice.mail.Compose(letter));
    EXPECT_THAT(alice.mail.Read(draft, MailboxType::OUTGOING), Succeeds());
    EXPECT_THAT(bob.mail.Read(draft, MailboxType::OUTGOING), Succeeds());
  }
}

// A delegate reads the mail as any recipient does, so a changed fingerprint of theirs is reported.
TEST_F(MailTrustTest, ADelegatesChangedFingerprintStopsMailToTheMailbox) {
  server.AddVirtualMailbox(kDesk, {bob.uid});
  ASSERT_THAT(alice.mail.Compose({.to = {kDesk}}), Succeeds());
  const MailDevice phone = NewPhoneOf(bob);
  const auto refused = alice.mail.Compose({.to = {kDesk}, .options = {.force_latest = true}});
  ASSERT_THAT(refused, FailsWith(ErrorCode::kFingerprintChanged, StrCat("changed: ", kBob)));
  EXPECT_THAT(alice.mail.EncryptLabel(kDesk, "Urgent"), FailsWith(ErrorCode::kFingerprintChanged));
}

TEST_F(MailTrustTest, MailFromADeviceThatHasSinceBeenRevokedOpensWithAWarning) {
  MailDevice phone = NewPhoneOf(alice);
  alice.Approve(phone);
  phone.Review();
  const Mail mail = Send(phone, kBob);
  Require(alice.RevokeDevice({phone.device_id()}));

  const EmailVerification verification = Require(bob.mail.Read(mail)).verification;
  EXPECT_EQ(verification.status, EmailVerificationStatus::WARN);
  EXPECT_EQ(verification.code, EmailVerificationCode::REVOKED_DEVICE);
}

TEST_F(MailTrustTest, ANewDeviceReadsOldMailOnceItIsApproved) {
  const Mail mail = Send(alice, kBob, "Before the phone");
  const std::string label = Require(bob.mail.EncryptLabel(kBob, "Receipts"));
  MailDevice phone = NewPhoneOf(bob);
  const auto the_laptop = ElementsAre(Field(&BasicUserDeviceInfo::name, "bob's laptop"));

  const MailApp::Session refused = phone.mail.Open(mail);
  ASSERT_THAT(refused, FailsWith(ErrorCode::kNeedsDeviceApproval));
  EXPECT_THAT(refused.GetError().approvers, the_laptop);

  EXPECT_THAT(phone.mail.DecryptLabel(kBob, label), FailsWith(ErrorCode::kNeedsDeviceApproval));
  const auto notice =
      phone.mail.app.answers.TryTake<NeedDeviceApprovalResponse>(phone.mail.last_request_id);
  EXPECT_THAT(notice.value(), the_laptop);
  EXPECT_TRUE(phone.mail.app.HasLogged("result: [[DESKTOP] bob's laptop]"));

  // A Manager that takes no notices must not lose the error over one.
  phone.internals().GetManager()->SetIsEscroweeManager(true);
  EXPECT_THAT(phone.mail.DecryptLabel(kBob, label), FailsWith(ErrorCode::kNeedsDeviceApproval));
  phone.internals().GetManager()->SetIsEscroweeManager(false);

  bob.Approve(phone);
  phone.mail.app.approvals.Next();
  EXPECT_THAT(Require(phone.mail.Read(mail)).pieces, ElementsAre("Before the phone"));
  EXPECT_EQ(Require(phone.mail.DecryptLabel(kBob, label)).plaintext, "Receipts");
}

TEST_F(MailTrustTest, NothingIsSentWhileANewDeviceAwaitsReview) {
  const MailDevice phone = NewPhoneOf(alice);
  alice.PushSelfUpdate();
  alice.app().review_prompts.Next();

  const size_t prompts = alice.app().review_prompts.size();
  EXPECT_THAT(alice.mail.Compose({.to = {kBob}}), FailsWith(ErrorCode::kApprovalFlowIncomplete));
  EXPECT_EQ(alice.app().review_prompts.size(), prompts + 1);

  alice.Review();
  EXPECT_THAT(alice.mail.Compose({.to = {kBob}}), Succeeds());
}

TEST_F(MailTrustTest, ADelegateReadsWhatCameBeforeTheGrant) {
  MailDevice carol = NewUser("carol");
  const Mail first = Send(alice, kBob, "First");
  Require(bob.RotatePUK());
  const std::string label = Require(bob.mail.EncryptLabel(kBob, "Receipts"));
  EXPECT_THAT(carol.mail.Read(first), FailsWith(ErrorCode::kNoRecipientBox));

  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  // Before the grant Carol held no box of Bob's, and that was not remembered.
  EXPECT_THAT(Require(carol.mail.Read(first)).pieces, ElementsAre("First"));
  EXPECT_EQ(Require(carol.mail.DecryptLabel(kBob, label)).plaintext, "Receipts");
  MailDevice dana = NewUser("dana");
  EXPECT_THAT(carol.mail.Read(Send(dana, kBob)), Not(Succeeds()));
}

// Carol holds Bob's seeds up to the grant only. A later mail to both of them, in Bob's mailbox,
// opens with her own box rather than being called lost.
TEST_F(MailTrustTest, ADelegateReadsLaterMailInTheMailboxWithABoxOfHerOwn) {
  MailDevice carol = NewUser("carol");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  const Mail later = Deliver(
      Require(alice.mail.Compose({.to = {kBob, kCarol}, .pieces = {"Later"}})), kBob, {kCarol});
  EXPECT_THAT(Require(carol.mail.Read(later)).pieces, ElementsAre("Later"));
  // Without a box of her own, the mail is beyond her reach.
  const Mail bobs_alone = Deliver(Require(alice.mail.Compose({.to = {kBob}})), kBob, {kCarol});
  EXPECT_THAT(carol.mail.Read(bobs_alone), FailsWith(ErrorCode::kAllDevicesRevoked));
}

// A mail read in a mailbox through its owner's key also has a box for the reader, under a newer
// generation of the reader's own. Another mail of the batch, which the mail server can plant, that
// names a generation the owner never had leaves the owner's lookup short of it; the genuine mail
// opens as it does alone, since only the owner's box is checked against the owner's keys.
TEST_F(MailTrustTest, AMailPlantedInADelegatedMailboxFailsAloneBesideTheReadersOwnBox) {
  MailDevice carol = NewUser("carol");
  Require(carol.RotatePUK());
  Require(carol.RotatePUK());
  // Sealed to Bob's key from before the grant, which Carol is given, and to her own newer one.
  const Mail both = Deliver(Require(alice.mail.Compose({.to = {kBob, kCarol}, .pieces = {"Both"}})),
                            kBob, {kCarol});
  const Mail planted =
      Edited(Deliver(Require(alice.mail.Compose({.to = {kBob}})), kBob, {kCarol}),
             [](Transport& transport) {
               auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
               std::ranges::find(boxes, NormalizedWmailAddress(kBob), recipient_address_of)
                   ->mutable_recipient_encryption_kid()
                   ->set_key_generation(4'000'000'000);
             });
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  ASSERT_THAT(Require(carol.mail.Read(both)).pieces, ElementsAre("Both"));

  const DecrypterSessionBatch sessions = Require(carol.mail.OpenBatch({both, planted}));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_THAT(sessions[0], Succeeds());
  EXPECT_THAT(sessions[1], Not(Succeeds()));
}

// Carol divulged her first generation and reads mail in Bob's mailbox through his first, which
// opens it. Mail sealed to her first is marked as one that is not end-to-end, since those seeds
// open her box of it too; mail sealed to her second is not, though Bob's box of it is under a
// first generation too: that one is his, and he divulged nothing.
TEST_F(MailTrustTest, AMailIsMarkedDivulgedOnlyForAGenerationItsReaderDivulged) {
  MailDevice carol = NewUser("carol");
  // Each from a sender who has not looked Carol up before, so sealed to her latest keys.
  MailDevice dave = NewUser("dave");
  const auto to_both = [&](MailDevice& sender, const std::string& body) {
    return Deliver(Require(sender.mail.Compose({.to = {kBob, kCarol}, .pieces = {body}})), kBob,
                   {kCarol});
  };
  const Mail before = to_both(dave, "Before");
  Require(carol.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds));
  const Mail after = to_both(alice, "After");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));

  const ReadMail read_before = Require(carol.mail.Read(before));
  EXPECT_THAT(read_before.pieces, ElementsAre("Before"));
  EXPECT_EQ(read_before.verification.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  const ReadMail read_after = Require(carol.mail.Read(after));
  EXPECT_THAT(read_after.pieces, ElementsAre("After"));
  EXPECT_NE(read_after.verification.e2ee_status, EmailE2EEStatus::NOT_E2EE);
}

TEST_F(MailTrustTest, DivulgingSeedsRotatesTheKeyAndMarksTheMailThatTheyOpen) {
  const Mail old_mail = Send(alice, kBob);
  Require(bob.RotatePUK());

  server.FailNext("puk/rotate", ApiError::Denied("not now"));
  EXPECT_THAT(bob.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds), Not(Succeeds()));

  const std::string hex =
      Require(bob.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds)).entities_with_secrets;
  EXPECT_FALSE(bob.mail.app.HasLogged(hex));
  const auto divulged = ParseProtoOrThrow<email_crypto::EmailEntitiesWithSecrets>(hexDecode(hex));
  ASSERT_EQ(divulged.entities_size(), 1);
  EXPECT_EQ(divulged.entities(0).email().email(), kBob);
  EXPECT_EQ(divulged.entities(0).seeds_size(), 2);
  EXPECT_EQ(server.ChainState(bob.uid).GetNumPUKs(), 3u);

  EXPECT_EQ(Require(bob.mail.Read(old_mail)).verification.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(Require(bob.mail.Read(Send(bob, kBob))).verification.e2ee_status,
            EmailE2EEStatus::IS_E2EE_PQC);
}

// The rotation that divulges the seeds has to be what this device seals to before any seed leaves
// it: a server that takes the rotation and then hides it, or withholds the chain altogether, gets
// none, and the mail sealed once it shows the chain again is under the new key.
TEST_F(MailTrustTest, NoSeedLeavesUntilTheRotationThatDivulgesItIsShown) {
  const Mail old_mail = Send(alice, kBob);
  const auto divulge = [&] { return bob.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds); };
  const std::pair<std::string, std::function<void()>> lies[] = {
      {"the rotation is hidden", [&] { server.AnswerNext("puk/rotate", {}, ApiServer::kForever); }},
      {"the chain is withheld after the rotation", [&] {
         server.BeforeCall("puk/rotate", [&](const ApiCall&) {
           server.FailUser(bob.uid, OrvanedErrorCode::kSigchainUnavailable);
         });
       }}};
  for (const auto& [lie, tell] : lies) {
    SCOPED_TRACE(lie);
    tell();
    EXPECT_THAT(divulge(), FailsWith(ErrorCode::kTransient, "no seed was handed out"));
    server.Behave();
    server.ServeUserHonestly(bob.uid);
  }

  const auto seeds = ParseProtoOrThrow<email_crypto::EmailEntitiesWithSecrets>(
      hexDecode(Require(divulge()).entities_with_secrets));
  const uint32_t current = server.ChainState(bob.uid).GetNumPUKs();
  ASSERT_EQ(seeds.entities(0).seeds_size(), current - 1);
  EXPECT_EQ(Require(bob.mail.Read(old_mail)).verification.e2ee_status, EmailE2EEStatus::NOT_E2EE);
  const Mail sealed_after = Send(bob, kBob);
  EXPECT_EQ(Require(bob.mail.Read(sealed_after)).verification.e2ee_status,
            EmailE2EEStatus::IS_E2EE_PQC);
  EXPECT_EQ(ParseProtoOrThrow<Transport>(sealed_after.manifest)
                .recipient_boxes()
                .boxes(0)
                .recipient_encryption_kid()
                .key_generation(),
            current);
}

// The box that opens is found by the reader's id, and the one first listed under the reader's
// address may be another. A server that holds divulged seeds could put such a box first.
TEST_F(MailTrustTest, MailUnderADivulgedKeyIsMarkedWhicheverBoxComesFirst) {
  const Mail old_mail = Send(alice, kBob);
  Require(bob.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds));
  const Mail decoyed = Edited(old_mail, [](Transport& transport) {
    auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
    RecipientBox decoy =
        *std::ranges::find(boxes, NormalizedWmailAddress(kBob), recipient_address_of);
    decoy.mutable_recipient_id()->set_id("decoy");
    decoy.mutable_recipient_encryption_kid()->set_key_generation(2);
    boxes.Add(std::move(decoy));
    std::rotate(boxes.rbegin(), boxes.rbegin() + 1, boxes.rend());
  });

  // The fresh mail has Bob's own id looked up, under which the decoyed one then opens.
  const Mail fresh = Send(bob, kBob);
  const DecrypterSessionBatch sessions = Require(bob.mail.OpenBatch({decoyed, fresh}));
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(Require(ReadAndClose(bob.mail.service(), Require(sessions[0]), decoyed))
                .verification.e2ee_status,
            EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(Require(ReadAndClose(bob.mail.service(), Require(sessions[1]), fresh))
                .verification.e2ee_status,
            EmailE2EEStatus::IS_E2EE_PQC);
}

// Bob is nobody's delegate, so a box under his address that names Carol leads nowhere.
TEST_F(MailTrustTest, InTheReadersOwnMailboxOnlyTheirOwnBoxCounts) {
  const MailDevice carol = NewUser("carol");
  const Mail planted = WithPlantedBoxFirst(Send(alice, kBob, "For Bob"), kBob, "carol");

  EXPECT_THAT(Require(bob.mail.Read(planted)).pieces, ElementsAre("For Bob"));
  EXPECT_EQ(server.CallCount("getDelegateKeyBoxes"), 0u);
  const Mail only_planted = Edited(planted, [](Transport& transport) {
    transport.mutable_recipient_boxes()->mutable_boxes()->RemoveLast();
  });
  EXPECT_THAT(bob.mail.Read(only_planted), FailsWith(ErrorCode::kNoRecipientBox));
}

// Bob's address has changed since his service was set up, so his mail arrives under an address
// other than the one it knows him by. His own box there still wins over one that names Carol.
TEST_F(MailTrustTest, UnderAnyAddressTheReadersOwnBoxWins) {
  const MailDevice carol = NewUser("carol");
  server.SetEmail(bob.uid, "robert@example.com");
  const Mail planted = WithPlantedBoxFirst(Send(alice, "robert@example.com", "For Robert"),
                                           "robert@example.com", "carol");

  EXPECT_THAT(Require(bob.mail.Read(planted)).pieces, ElementsAre("For Robert"));
  EXPECT_EQ(server.CallCount("getDelegateKeyBoxes"), 0u);
}

// Carol is Bob's delegate and nobody else's. A box under bob@ that names Dana, another real user,
// is passed over for Bob's own box after it.
TEST_F(MailTrustTest, ADelegateReadsPastABoxThatNamesAUserTheyAreNoDelegateOf) {
  MailDevice carol = NewUser("carol");
  const MailDevice dana = NewUser("dana");
  const Mail sent = Send(alice, kBob, "For Bob");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  const Mail planted = WithPlantedBoxFirst(sent, kBob, "dana");

  EXPECT_THAT(Require(carol.mail.Read(planted)).pieces, ElementsAre("For Bob"));
  const Mail only_planted = Edited(planted, [](Transport& transport) {
    auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
    boxes.erase(std::remove_if(boxes.begin() + 1, boxes.end(),
                               [](const RecipientBox& box) {
                                 return recipient_address_of(box) == NormalizedWmailAddress(kBob);
                               }),
                boxes.end());
  });
  EXPECT_THAT(carol.mail.Read(only_planted), FailsWith(ErrorCode::kNoRecipientBox));
}

// Boxes that name one user under many ids cost the reader one lookup of that user, not one each.
TEST_F(MailTrustTest, PlantedBoxesCostALookupPerUserTheyName) {
  MailDevice carol = NewUser("carol");
  const MailDevice dana = NewUser("dana");
  Mail planted = Send(alice, kBob, "For Bob");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  for (uint32_t cloud = 1; cloud <= 20; ++cloud) {
    planted = Edited(WithPlantedBoxFirst(planted, kBob, "dana"), [&](Transport& transport) {
      transport.mutable_recipient_boxes()
          ->mutable_boxes(0)
          ->mutable_recipient_id()
          ->mutable_cloud_id()
          ->set_id(cloud);
    });
  }
  const size_t fetches = server.CallCount("getDelegateKeyBoxes");
  EXPECT_THAT(Require(carol.mail.Read(planted)).pieces, ElementsAre("For Bob"));
  // Dana's boxes, and then Bob's.
  EXPECT_EQ(server.CallCount("getDelegateKeyBoxes"), fetches + 2);
}

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A batch of mails for Bob, which Carol opens as his delegate, in each of which the server has put
// boxes that name `strangers` real users whom she is no delegate of, `per_user` boxes each, before
// Bob's own. Carol looks each stranger up once for the whole batch, and each box is one more to
// read: the cost of the batch is linear in its boxes and in the users they name.
TEST_F(MailTrustTest, PlantedBoxesCostWhatTheBatchHoldsWhateverUsersTheyName) {
  MailDevice carol = NewUser("carol");
  const Mail sent = Send(alice, kBob, "For Bob");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  constexpr uint32_t kPerUser = 10;
  constexpr size_t kMails = 40;
  uint32_t enrolled = 0;
  const auto seconds_to_open = [&](uint32_t strangers) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < strangers; ++i) {
      names.push_back(StrCat("stranger", enrolled++));
      server.AddUser({.uid = UserID(names.back()),
                      .email = names.back() + "@example.com",
                      .account_id = "acme"});
      server.Provision(UserID(names.back()), ChainDevice("Phone"));
    }
    const Mail planted = Edited(sent, [&](Transport& transport) {
      auto& boxes = *transport.mutable_recipient_boxes()->mutable_boxes();
      const RecipientBox bobs =
          *std::ranges::find(boxes, NormalizedWmailAddress(kBob), recipient_address_of);
      std::remove_reference_t<decltype(boxes)> all;
      for (const std::string& name : names) {
        for (uint32_t cloud = 1; cloud <= kPerUser; ++cloud) {
          RecipientBox& box = *all.Add() = bobs;
          box.mutable_recipient_id()->set_id(name);
          box.mutable_recipient_id()->mutable_cloud_id()->set_id(cloud);
        }
      }
      for (const RecipientBox& box : boxes) *all.Add() = box;
      boxes.Swap(&all);
    });
    EXPECT_THAT(Require(carol.mail.Read(planted)).pieces, ElementsAre("For Bob"));
    const std::vector<Mail> batch(kMails, planted);
    double quickest = std::numeric_limits<double>::infinity();
    for (int pass = 0; pass < 3; ++pass) {
      const double start = ProcessSeconds();
      const DecrypterSessionBatch sessions = Require(carol.mail.OpenBatch(batch));
      quickest = std::min(quickest, ProcessSeconds() - start);
      EXPECT_EQ(sessions.size(), kMails);
      for (const auto& session : sessions)
        carol.mail.service().CloseDecrypterSession(Require(session));
    }
    return quickest;
  };
  const double few = seconds_to_open(10);
  const double many = seconds_to_open(100);
  RecordProperty("ms_with_10", std::to_string(few * 1e3));
  RecordProperty("ms_with_100", std::to_string(many * 1e3));
  // At most about ten, for ten times the boxes and the strangers; forty and more where each box
  // passed over walks the boxes before it and the users passed over.
  EXPECT_LT(many / few, 20) << few * 1e3 << " ms with 10 strangers, " << many * 1e3
                            << " ms with 100";
}

// The seeds that Carol opened from Bob's boxes are kept while neither chain grows, and a grant
// grows none. The key server's push is what makes her look at his boxes again.
TEST_F(MailTrustTest, TheKeyServersPushEmptiesTheDelegatesBoxCache) {
  MailDevice carol = NewUser("carol");
  const MailDevice dana = NewUser("dana");
  const Mail sent = Send(alice, kBob, "For Bob");
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  const auto fetches = [&] { return server.CallCount("getDelegateKeyBoxes"); };
  const auto cached = [&] {
    return dynamic_cast<SigchainEmailKeyFinder&>(*carol.internals().GCtx()->GetEmailKeyFinder())
        .DelegateBoxCacheSize();
  };
  const std::string push = PushNotice(push_topics::kCacheBust, "delegate_box_cache");
  // Bob holds no delegate's boxes at all.
  bob.service().OnWPNSPushData(push);

  EXPECT_THAT(Require(carol.mail.Read(sent)).pieces, ElementsAre("For Bob"));
  EXPECT_THAT(Require(carol.mail.Read(sent)).pieces, ElementsAre("For Bob"));
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(cached(), 1u);

  carol.service().OnWPNSPushData(push);
  PumpUntil([&] { return cached() == 0; }, "the delegate-box cache to empty");
  EXPECT_THAT(Require(carol.mail.Read(sent)).pieces, ElementsAre("For Bob"));
  EXPECT_EQ(fetches(), 2u);

  // Carol holds nothing of Dana's: her boxes are asked for and none kept; Bob's come from the
  // cache.
  EXPECT_THAT(Require(carol.mail.Read(WithPlantedBoxFirst(sent, kBob, "dana"))).pieces,
              ElementsAre("For Bob"));
  EXPECT_EQ(fetches(), 3u);
  EXPECT_EQ(cached(), 1u);
  EXPECT_THAT(Require(bob.mail.Read(sent)).pieces, ElementsAre("For Bob"));
  EXPECT_FALSE(bob.app().HasLogged("OnWPNSPushData"));
  EXPECT_FALSE(bob.app().HasLogged("OnOrvaneError"));
}

TEST_F(MailTrustTest, ADelegateWithABoxOfTheirOwnSeesThatTheMailboxsKeyWasDivulged) {
  MailDevice carol = NewUser("carol");
  const Mail sent = Require(alice.mail.Compose({.to = {kBob, kCarol}}));
  const std::string fingerprint = FingerprintOf(bob, kCarol).fingerprint;
  Require(bob.OnWorkerWithContext([&](const ContextPtr& ctx, GlobalContext& gctx) {
    return gctx.GetUserActor()->GrantDelegateHistoricalAccess(ctx, kCarol, fingerprint, {});
  }));
  Require(bob.mail.Ask<MailApp::Seeds>(&IWmail::DivulgeEmailSeeds));

  const Mail bobs_copy = Deliver(sent, kBob, {kCarol});
  EXPECT_EQ(Require(carol.mail.Read(bobs_copy)).verification.e2ee_status,
            EmailE2EEStatus::NOT_E2EE);
  EXPECT_EQ(Require(carol.mail.Read(Deliver(sent, kCarol))).verification.e2ee_status,
            EmailE2EEStatus::IS_E2EE_PQC);
}

}  // namespace
}  // namespace orvane::test
