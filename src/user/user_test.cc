// What a user answers, over chains written by the real link makers.

#include "user/user.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <gsl/util>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/device_key_provider.h"
#include "core/proto_util.h"
#include "core/proto_values.h"
#include "db/conn.h"
#include "proto/client/inbox.pb.h"
#include "proto/client/secret_store.pb.h"
#include "proto/voicemail_proto/voicemail.pb.h"
#include "storage/kv_store.h"
#include "testing/chains/server_links.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/allocations.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"
#include "testing/support/other_process.h"
#include "testing/support/temp_dir.h"
#include "user/email_keys.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"
#include "user/voicemail_keys.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Await;
using test::ChainDevice;
using test::Signal;
using test::ThrowsError;
using testing::ElementsAre;
using testing::IsEmpty;
using Names = std::vector<std::string>;

Names NamesOf(const std::vector<BasicUserDeviceInfo>& devices) {
  Names names;
  for (const BasicUserDeviceInfo& device : devices) names.push_back(device.name);
  return names;
}

class UserTest : public testing::Test {
 protected:
  UserTest() {
    gctx.SetLog(&log);
    gctx.setUID(chain.uid());
  }

  // The user as `device`, which becomes the current one, loads them. Link n was made at second n.
  UserPtr SeenBy(const ChainDevice& device) {
    gctx.setOVDeviceID(device.id);
    client::UserChainState record = chain.LoadWith({device.key}).Record();
    for (auto& [seqno, entry] : *record.mutable_devices()) {
      *entry.mutable_added_at()->mutable_timestamp() =
          ToProto(UtcTime(std::chrono::seconds(seqno)));
    }
    return std::make_shared<const User>(&gctx, std::make_unique<user_sigchain::State>(record));
  }

  // Whom `device` is asked to review.
  Names ToReview(const ChainDevice& device, User::MaxDismissed max_dismissed) {
    const UserPtr user = SeenBy(device);
    auto infos = user->ToBasicUserDeviceInfos(user->GetAllDevices(), max_dismissed);
    std::erase_if(infos, [](const BasicUserDeviceInfo& info) { return !info.needs_review; });
    return NamesOf(infos);
  }

  // Opens in `g` the laptop's database in `folder`, as each process of the laptop does.
  void OpenLaptopsDatabase(GlobalContext& g, const std::string& folder) {
    g.SetLog(&log);
    g.setUID(chain.uid());
    g.setOVDeviceID(laptop.id);
    const DeviceKeyProvider provider(laptop.key);
    g.setDB(&provider, folder);
  }

  test::RecordingLogger log;
  GlobalContext gctx;
  test::UserChain chain{"ann"};
  ChainDevice laptop{"laptop"}, phone{"phone"}, tablet{"tablet"};
};

TEST_F(UserTest, DevicesNeedReviewByTheChainOrElseByTheInbox) {
  chain.Root(laptop);
  chain.Add(phone);
  chain.Add(tablet);

  EXPECT_EQ(ToReview(laptop, std::nullopt), (Names{"phone", "tablet"}));
  EXPECT_EQ(ToReview(phone, std::nullopt), Names{"tablet"});
  EXPECT_EQ(ToReview(laptop, 2), Names{"tablet"});
  EXPECT_EQ(ToReview(tablet, 0), (Names{"laptop", "phone"}));
  EXPECT_EQ(SeenBy(phone)->GetDevicesToReview().size(), 1);
  EXPECT_EQ(NamesOf(SeenBy(tablet)->ComputeAccessGainOnApprove(tablet.Ctx(),
                                                               laptop.key.PublicSigningKey())),
            (Names{"phone", "tablet"}));

  chain.Approve(laptop, {tablet.id});
  EXPECT_THAT(SeenBy(laptop)->GetDevicesToReview(), IsEmpty());
  EXPECT_EQ(SeenBy(tablet)->GetDevicesToReview().size(), 3) << "a revoked device has reviewed none";

  gctx.setUID(UserID("someone else"));
  EXPECT_THAT(ToReview(tablet, 0), IsEmpty());
}

TEST_F(UserTest, ADeviceThatJoinsInLockdownStaysToBeReviewed) {
  chain.Root(laptop);
  chain.SetLockdown(laptop, true);
  chain.Add(phone);

  EXPECT_EQ(ToReview(laptop, 3), Names{"phone"});
  EXPECT_EQ(SeenBy(laptop)->GetEarliestAccessiblePUKInLockdownMode(), 1);
  EXPECT_FALSE(SeenBy(phone)->link_should_include_puk(phone.id, LinkType::USER_DEVICE_ROTATE, {}));
}

TEST_F(UserTest, RevokingTheOldestApprovalClassLosesHistory) {
  chain.Root(laptop);
  chain.Add(phone);
  chain.Add(tablet);

  struct Case {
    const char* name;
    const ChainDevice& current;
    User::DeviceIDs revoked, left_out;
    bool include_current;
    std::optional<AccessLoss> loss;
  };
  const Case cases[] = {
      {"nothing", tablet, {}, {}, false, std::nullopt},
      {"a newer device", laptop, {phone.id}, {}, false, std::nullopt},
      {"the oldest", tablet, {laptop.id}, {}, false, 2},
      {"the two oldest", tablet, {laptop.id, phone.id}, {}, true, 3},
      {"itself", laptop, {laptop.id}, {}, false, 2},
      {"itself, approving the rest", laptop, {laptop.id}, {}, true, std::nullopt},
      {"one that is left out", tablet, {laptop.id}, {laptop.id}, false, std::nullopt},
      {"all", laptop, {laptop.id, phone.id, tablet.id}, {}, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        SeenBy(c.current)->ComputeAccessLossOnRevoke(c.revoked, c.left_out, c.include_current),
        c.loss)
        << c.name;
  }
}

TEST_F(UserTest, ExplainsWhyAGenerationCannotBeRead) {
  chain.Root(laptop);
  for (const char* name : {"b", "c", "d", "e", "f"}) chain.AddAndApprove(laptop, ChainDevice(name));
  chain.Add(phone);
  chain.Add(tablet);
  const auto code = [&](const ChainDevice& current, const ChainDevice& asked_about) {
    return SeenBy(current)->ComputeResolutionError(1, {}, asked_about.id).get_error_code();
  };

  const KeyAccessError error = SeenBy(phone)->ComputeResolutionError(1, {}, phone.id);
  EXPECT_EQ(error.get_error_code(), ErrorCode::kNeedsDeviceApproval);
  EXPECT_EQ(NamesOf(error.get_approvers()), (Names{"f", "e", "d", "c", "b"}));
  EXPECT_EQ(code(phone, tablet), ErrorCode::kNeedsEscrowAccess);
  EXPECT_EQ(code(laptop, laptop), ErrorCode::kNotDecryptable);
  EXPECT_EQ(code(laptop, ChainDevice("stranger")), ErrorCode::kAllDevicesRevoked);
  EXPECT_EQ(SeenBy(phone)->ComputeResolutionError(99, {}, phone.id).get_error_code(),
            ErrorCode::kKeyUnavailable);

  User::DeviceIDs older;
  for (const auto& device : SeenBy(tablet)->GetDevicesWithMoreAccess(6)) {
    older.push_back(FromProto(device.device_id()));
  }
  chain.Revoke(tablet, older);
  EXPECT_EQ(code(phone, phone), ErrorCode::kAllDevicesRevoked);
}

TEST_F(UserTest, HandsMailAndVoicemailTheSeedsOfItsPublicKeys) {
  const ChainDevice first("first", DeviceType::DESKTOP, /*pq=*/true);
  const ChainDevice second("second", DeviceType::PHONE, /*pq=*/true);
  chain.UsePostQuantumKeys(true);
  chain.Root(first);
  chain.Add(second);
  const UserPtr user = SeenBy(second);

  const auto mail = UserToEmailEntityWithSecrets(second.Ctx(), user,
                                                 NormalizedWmailAddress("ann@example.com"), {});
  const auto& mail_key = mail.get_latest_pqc_encryption_key();
  EXPECT_EQ(mail.get_seed_by_kid(mail_key.get_kid()).Kyber768PublicKey().get_public_key(),
            mail_key.get_public_key());
  const auto voice = UserToVoicemailEntityWithSecrets(second.Ctx(), user);
  const auto& voice_key = voice.get_latest_pqc_encryption_key();
  EXPECT_EQ(voice.get_latest_seed().Kyber768PublicKey().get_public_key(),
            voice_key.get_public_key());

  // The generation from before this device is listed, but only with the reason for its absence.
  const UserEmailKeysProvider mail_seeds(user, std::nullopt);
  const UserVoicemailKeysProvider voice_seeds(user, std::nullopt);
  EXPECT_EQ(mail_seeds.get_all_seeds().size(), 2);
  EXPECT_EQ(mail_seeds.get_valid_seeds().size(), 1);
  EXPECT_EQ(voice_seeds.get_all_seeds().size(), 2);
  EXPECT_EQ(voice_seeds.get_valid_seeds().size(), 1);
  const auto classical = [](uint32_t generation) {
    return wmail::make_kid(wmail::KeyType::PER_USER_EMAIL_SEED, generation);
  };
  EXPECT_THAT([&] { mail.get_seed_by_kid(classical(1)); },
              ThrowsError(ErrorCode::kNeedsDeviceApproval));
  EXPECT_THAT([&] { voice.get_seed_by_kid(voicemail::KID(voice_key.get_key_type(), 1).ToProto()); },
              ThrowsError(ErrorCode::kNeedsDeviceApproval));
  EXPECT_FALSE(mail_seeds.get_seed_by_kid(classical(2), std::nullopt));
  EXPECT_TRUE(mail_seeds.get_seed_by_kid(classical(2), mail_key.get_kid()));
  EXPECT_FALSE(mail_seeds.get_seed_by_kid(classical(3), std::nullopt));
  EXPECT_EQ(user->ToUserKeysAtSeqno().public_keys(0).kid().key_type(), classical(2).key_type());
}

// A field that this version does not know changes a key id's bytes, not the seed that it names: the
// mail server can spell the id of every item its own way, and each still opens.
TEST_F(UserTest, AKeyIdWithAFieldUnknownHereNamesTheSameSeed) {
  const ChainDevice desk("desk", DeviceType::DESKTOP, /*pq=*/true);
  chain.UsePostQuantumKeys(true);
  chain.Root(desk);
  const UserPtr user = SeenBy(desk);
  const auto mail =
      UserToEmailEntityWithSecrets(desk.Ctx(), user, NormalizedWmailAddress("ann@example.com"), {});
  const auto& key = mail.get_latest_pqc_encryption_key();
  // Field 3, a varint.
  const auto respelt = ParseProtoOrThrow<email_crypto::EmailKID>(
      protoSerializeToString(key.get_kid()) + std::string{'\x18', '\x01'});
  ASSERT_NE(protoSerializeToString(respelt), protoSerializeToString(key.get_kid()));

  EXPECT_TRUE(UserEmailKeysProvider(user, std::nullopt).get_seed_by_kid(respelt, std::nullopt));
  EXPECT_EQ(mail.get_seed_by_kid(respelt).Kyber768PublicKey().get_public_key(),
            key.get_public_key());
}

// A device that has not been approved yet cannot read the generations before it, and each item of a
// batch that names one asks the entity again: a label, a mail, a voicemail of a can-decrypt check.
// What that costs must not grow with the devices that the server has added to the chain, for which
// every such item would pay once again.
TEST_F(UserTest, AGenerationThatCannotBeReadCostsEachItemTheSameHoweverManyDevicesThereAre) {
  // Makes the entity of `user` as `device` sees it, and returns a lookup of `generation` through
  // it.
  using Reader = std::function<std::function<void()>(const ChainDevice& device, const UserPtr& user,
                                                     uint32_t generation)>;
  const auto refused = [](auto look_up) {
    EXPECT_THAT(look_up, ThrowsError(ErrorCode::kNeedsDeviceApproval));
  };
  const struct {
    std::string_view kind;
    Reader reader;
  } kinds[] = {
      {"mail",
       [&](const ChainDevice& device, const UserPtr& user, uint32_t generation) {
         auto mail = std::make_shared<wmail::EmailEntityWithSecrets>(UserToEmailEntityWithSecrets(
             device.Ctx(), user, NormalizedWmailAddress("ann@example.com"), {}));
         const auto kid = wmail::make_kid(wmail::KeyType::PER_USER_EMAIL_SEED, generation);
         return [=] { refused([&] { mail->get_seed_by_kid(kid); }); };
       }},
      {"voicemail",
       [&](const ChainDevice& device, const UserPtr& user, uint32_t generation) {
         auto voice = std::make_shared<voicemail::EntityWithSecrets>(
             UserToVoicemailEntityWithSecrets(device.Ctx(), user));
         const auto kid =
             voicemail::KID(voicemail::KeyType::PER_USER_VOICEMAIL_SEED, generation).ToProto();
         return [=] { refused([&] { voice->get_seed_by_kid(kid); }); };
       }},
  };
  for (const auto& [kind, reader] : kinds) {
    SCOPED_TRACE(kind);
    chain = test::UserChain("ann");
    chain.Root(laptop);
    const auto allocations_per_item = [&](int devices) {
      for (int i = 0; i < devices; ++i) {
        chain.Append(test::SelfAddedDeviceLink(chain.state(),
                                               ChainDevice(StrCat("server ", devices, " ", i))));
      }
      const ChainDevice fresh(StrCat("fresh ", devices));
      chain.Add(fresh);
      const auto look_up = reader(fresh, SeenBy(fresh), chain.state().GetNumPUKs() - 1);
      // The batch's first item may go through the devices; what the others cost grows with it.
      look_up();
      constexpr int kItems = 10;
      const size_t start = test::ThreadAllocations();
      for (int item = 0; item < kItems; ++item) look_up();
      return static_cast<double>(test::ThreadAllocations() - start) / kItems;
    };
    const double few = allocations_per_item(20);
    const double many = allocations_per_item(200);
    EXPECT_LT(many / few, 2) << few << " allocations an item beside 20 devices, " << many
                             << " beside 220";
  }
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Whether a user still has an active device is asked before their latest key is handed out. Were
// it to walk every device that the chain has had, revoked ones too, until it met an active one, the
// entity that a batch of mail or voicemail makes of a sender or recipient would cost what the
// server has added and revoked on their chain: about tenfold beside tenfold the devices.
TEST_F(UserTest, TheKeysToEncryptForCostTheSameHoweverManyDevicesTheServerRevoked) {
  const struct {
    std::string_view kind;
    std::function<bool(const UserPtr&)> make;
  } kinds[] = {
      {"mail",
       [&](const UserPtr& user) {
         return UserToEmailEntity(laptop.Ctx(), user, NormalizedWmailAddress("ann@example.com"), {},
                                  false)
             .has_encryption_key();
       }},
      {"voicemail",
       [&](const UserPtr& user) {
         return UserToVoicemailEntity(laptop.Ctx(), user).has_encryption_key();
       }},
  };
  for (const auto& [kind, make] : kinds) {
    SCOPED_TRACE(kind);
    chain = test::UserChain("ann");
    chain.Root(laptop);
    int added = 0;
    const auto seconds_per_entity = [&](int devices) {
      for (; added < devices; ++added) {
        const ChainDevice device(StrCat("server ", added));
        chain.Append(test::SelfAddedDeviceLink(chain.state(), device));
        chain.Append(test::ServerRevokeLink(chain.state(), {device.id}, 1));
      }
      // Each copy files the devices afresh, and where the active one falls among them varies.
      constexpr int kLoads = 8;
      constexpr int kEntities = 100;
      const UserPtr seen = SeenBy(laptop);
      double seconds = 0;
      for (int load = 0; load < kLoads; ++load) {
        const UserPtr user = std::make_shared<const User>(&gctx, seen->CloneState());
        const double start = ThreadSeconds();
        for (int i = 0; i < kEntities; ++i) EXPECT_TRUE(make(user));
        seconds += ThreadSeconds() - start;
      }
      return seconds / (kLoads * kEntities);
    };
    const double few = seconds_per_entity(300);
    const double many = seconds_per_entity(3000);
    EXPECT_LT(many / few, 2) << few * 1e6 << " us an entity beside 300 revoked devices, "
                             << many * 1e6 << " us beside 3000";
  }
}

TEST_F(UserTest, AStrandedUserHasNoKeysToEncryptFor) {
  chain.Root(laptop);
  chain.Append(test::ServerRevokeLink(chain.state(), {laptop.id}, 2));
  const UserPtr user = SeenBy(laptop);
  const NormalizedWmailAddress address("ann@example.com");
  const auto stranded = ThrowsError(ErrorCode::kGeneric, ExtCode::kUserKeys, "User is stranded");

  EXPECT_FALSE(UserToEmailEntity(laptop.Ctx(), user, address, {}, false).has_encryption_key());
  EXPECT_FALSE(UserToVoicemailEntity(laptop.Ctx(), user).has_encryption_key());
  EXPECT_THAT([&] { UserToEmailEntityWithSecrets(laptop.Ctx(), user, address, {}); }, stranded);
  EXPECT_THAT([&] { UserToVoicemailEntityWithSecrets(laptop.Ctx(), user); }, stranded);
}

TEST_F(UserTest, SigningKeysAreRatedByRotationAndRevocation) {
  using enum wmail::KeyValidity;
  chain.Root(laptop);
  const auto first_key = laptop.key.PublicSigningKey();
  chain.RotateDevice(laptop);
  chain.AddAndApprove(laptop, phone);
  chain.Revoke(laptop, {phone.id});
  const UserEmailKeysProvider provider(SeenBy(laptop), std::nullopt);

  std::vector<wmail::KeyValidity> validities;
  for (const auto& key : provider.get_all_signing_keys()) validities.push_back(key.get_validity());
  EXPECT_THAT(validities, ElementsAre(ROTATED_KEY, CURRENT_KEY, REVOKED_DEVICE));

  const auto find = [&](uint32_t generation) {
    return provider.get_signing_key_by_kid(
        wmail::DeviceSigningPublicKey(laptop.id, generation, first_key, CURRENT_KEY).get_kid());
  };
  EXPECT_EQ(find(1).value().get_public_key(), first_key);
  EXPECT_EQ(find(2).value().get_public_key(), laptop.key.PublicSigningKey());
  EXPECT_FALSE(find(0));
  EXPECT_FALSE(find(3));
}

TEST_F(UserTest, ConsentHoldsForOneAdministratorsChainSinceItsLockdown) {
  test::UserChain admin("admin"), impostor("admin");
  admin.Root(tablet);
  impostor.Root(phone);
  chain.Root(laptop);
  chain.AddAndApprove(laptop, ChainDevice("escrow", DeviceType::ESCROW_DEVICE), {}, &admin);
  admin.RotatePUK(tablet);
  const User real(&gctx, std::make_unique<user_sigchain::State>(admin.state()));
  const User fake(&gctx, std::make_unique<user_sigchain::State>(impostor.state()));
  const UserPtr user = SeenBy(laptop);

  BasicEscrowAdminInfo designated{
      .id = "admin", .type = GroupMemberType::USER, .puk_generation = 2, .lockdown_generation = 1};
  EXPECT_TRUE(user->MatchesDesignatedEscrowAdmin(laptop.Ctx(), designated, real));
  EXPECT_FALSE(user->MatchesDesignatedEscrowAdmin(laptop.Ctx(), designated, fake));
  EXPECT_TRUE(user->UnderlyingEscrowAdminChanged(laptop.Ctx(), designated, fake));

  designated.lockdown_generation = 2;
  EXPECT_FALSE(user->MatchesDesignatedEscrowAdmin(laptop.Ctx(), designated, real));
  EXPECT_FALSE(user->UnderlyingEscrowAdminChanged(laptop.Ctx(), designated, real));
  designated.id = "successor";
  EXPECT_TRUE(user->UnderlyingEscrowAdminChanged(laptop.Ctx(), designated, real));
}

TEST_F(UserTest, ANewGenerationIsPostQuantumOnlyIfAllItsReadersAre) {
  const ChainDevice modern("modern", DeviceType::DESKTOP, /*pq=*/true);
  // In an account, whose administrator alone may hold a generation back.
  chain.Root(modern, {}, test::AccountMembership("acme", 2, 0));
  chain.Add(laptop);
  EXPECT_FALSE(SeenBy(modern)->ShouldMakePQPUK({}));
  EXPECT_TRUE(SeenBy(modern)->ShouldMakePQPUK({laptop.id}));

  auto state = SeenBy(modern)->CloneState();
  state->MutableEscrowAdminState().mutable_escrow_admin()->set_id("classical admin");
  EXPECT_FALSE(User(&gctx, std::move(state)).ShouldMakePQPUK({laptop.id}));
}

class AccountMember : public UserTest {
 protected:
  AccountMember() {
    chain.Root(laptop, {}, test::AccountMembership("acme", 2, 0));
    account.Append(test::AccountRootLink("acme", kCommercialCloudId, 1));
  }

  User Member() {
    return User(&gctx, std::make_unique<user_sigchain::State>(state),
                std::make_shared<const Account>(account.state), {});
  }

  test::AccountChain account;
  user_sigchain::State state;
};

TEST_F(AccountMember, FingerprintFollowsBothChainsAndSurvivesStorage) {
  using Reason = FingerprintChangedInfo::Reason;
  chain.Rename(laptop, "desk");
  state = chain.state();
  const FingerprintAndCtimeWithReason before = Member().ComputeFingerprint();
  EXPECT_EQ(before.reason, Reason::DEVICE_RENAME);
  EXPECT_EQ(User(&gctx, Member().CloneState()).ComputeFingerprint(), before);

  const int64_t later = before.ctime + 1;
  const v1::LinkGeneric settings = test::AccountSettingsLink(account.state, 1, later);
  account.Append(settings);
  const FingerprintAndCtimeWithReason after = Member().ComputeFingerprint();
  EXPECT_NE(after.fingerprint, before.fingerprint);
  EXPECT_EQ(after.ctime, later);
  EXPECT_EQ(after.reason, Reason::ACCOUNT_MISC);

  EXPECT_THAT([&] { SeenBy(laptop)->ComputeFingerprint(); },
              ThrowsError(ErrorCode::kGeneric, "Account chain not loaded."));
  state.clear_account_member_details();
  EXPECT_THAT([&] { Member(); }, ThrowsError(ErrorCode::kGeneric, "hidden account membership"));
}

// The dates of the two tails are the key server's word, and are shown with the fingerprint: one
// before 1970 is unknown, 0, and so cannot make the account's tail the later one.
TEST_F(AccountMember, AFingerprintDatedBefore1970HasNoDate) {
  using Reason = FingerprintChangedInfo::Reason;
  state = chain.state();
  const int64_t dated = Member().ComputeFingerprint().ctime;
  const struct {
    int64_t user_time;
    int64_t account_time;
    int64_t ctime;
    Reason reason;
  } rows[] = {{-1'000'000'000, -2'000'000'000, 0, Reason::NONE},
              {-2'000'000'000, -1'000'000'000, 0, Reason::NONE},
              {-1'000'000'000, dated, dated, Reason::ACCOUNT_MISC}};
  for (const auto& [user_time, account_time, ctime, reason] : rows) {
    SCOPED_TRACE(testing::Message() << user_time << " " << account_time);
    // The server's own links, which nothing signs, end both chains.
    chain.Append(test::UnknownLink(chain.state(), /*ignore_if_unsupported=*/true, user_time));
    account.Append(test::AccountSettingsLink(account.state, 1, account_time));
    state = chain.state();
    const FingerprintAndCtimeWithReason shown = Member().ComputeFingerprint();
    EXPECT_EQ(shown.ctime, ctime);
    EXPECT_EQ(shown.reason, reason);
  }
}

TEST_F(AccountMember, IsStaleWhenAChainThatIsAskedForIs) {
  const UtcTime cached(100h);
  state = chain.state();
  state.SetCachedAt(ToUnixNanos(cached));
  account.state.SetCachedAt(ToUnixNanos(cached - 1h));
  const User user = Member();
  const auto within = [&](std::chrono::milliseconds freshness) {
    return LoadUserArg(chain.uid()).SetFreshness(freshness);
  };

  EXPECT_FALSE(user.AnySigchainStale(within(1min), cached + 1min - 1ns));
  EXPECT_TRUE(user.AnySigchainStale(within(1min), cached + 1min));
  EXPECT_TRUE(user.AnySigchainStale(within(1min).SetNeedFingerprint(true), cached));
  EXPECT_FALSE(user.AnySigchainStale(within(std::chrono::milliseconds::max()), cached + 1h));
  EXPECT_TRUE(user.AnySigchainStale(within(0ms), cached - 1h)) << "the clock was set back";
}

TEST_F(UserTest, OnlyVerifiedAddressesAreListedAndNoneIsNamedInAnError) {
  chain.Root(laptop);
  chain.Append(test::UserEmailChangeLink(chain.state(), {{"a@example.com"}, {"b@example.com"}}, 2));
  auto state = std::make_unique<user_sigchain::State>(chain.state());
  state->set_email_verified(NormalString("a@example.com"));
  const User user(&gctx, std::move(state));

  EXPECT_TRUE(user.HasEmail(" B@example.com"));
  EXPECT_EQ(user.getAllEmails("caller", /*allow_unverified=*/true), Names{"a@example.com"});
  EXPECT_THAT([&] { user.getAllEmails("caller", /*allow_unverified=*/false); },
              ThrowsError(ErrorCode::kGeneric,
                          "caller: User has unverified emails (self=true, email=*****)"));
}

// Two processes of this device share its database, and change one of its records at once: the
// second makes its change while the first is between its read of the record and its write. Neither
// change may be lost: a revocation that the chain does not show, a backup key whose text nobody
// holds, a rotation owed or one that the server accepted and keeps back would be forgotten, and
// the next key would go to a device that the user rejected.
TEST_F(UserTest, RecordsThatTwoProcessesChangeAtOnceKeepBothChanges) {
  chain.Root(laptop);
  chain.Add(phone);
  chain.Add(tablet);
  const UserPtr all_active = SeenBy(laptop);
  chain.Approve(laptop, {phone.id});
  const UserPtr later = SeenBy(laptop);
  const uint32_t generation = later->GetCurrentPUKGeneration();
  ASSERT_GE(generation, 2);
  const ContextPtr ctx = laptop.Ctx();

  using Change = std::function<void(GlobalContext&)>;
  const auto revocations = [&](GlobalContext& g) {
    return PendingRevocation(&g).Unshown(ctx, *all_active);
  };
  const auto record = [&](const OVDeviceID& id) {
    return [&, id](GlobalContext& g) { PendingRevocation(&g).Record(ctx, {id}); };
  };
  // A rotation sent on the tail of `seen`.
  const auto posted = [&](GlobalContext& g, const User& seen) {
    OwedPUKRotation(&g).Send(ctx, seen, std::nullopt, nullptr,
                             [&](User::SentLink* sent) { sent->seqno = seen.GetSeqno() + 1; });
  };
  const struct {
    const char* name;
    const char* record;  // Its key in the database starts with this.
    Change before, first, second;
    std::function<bool(GlobalContext&)> both_kept;
  } rows[] = {
      {"two revocations",
       "device_revocation_pending",
       {},
       record(phone.id),
       record(tablet.id),
       [&](GlobalContext& g) { return revocations(g).size() == 2; }},
      {"a revocation and a review that keeps the devices", "device_revocation_pending",
       record(phone.id), [&](GlobalContext& g) { PendingRevocation(&g).KeepAllBut(ctx, {}); },
       record(tablet.id),
       [&](GlobalContext& g) { return revocations(g) == PendingRevocation::DeviceIDs{tablet.id}; }},
      {"a revocation and one that the chain shows", "device_revocation_pending", record(phone.id),
       [&](GlobalContext& g) { PendingRevocation(&g).Unshown(ctx, *later); }, record(tablet.id),
       [&](GlobalContext& g) { return revocations(g) == PendingRevocation::DeviceIDs{tablet.id}; }},
      {"a backup key made and one handed out", "backup_key_abandoned",
       [&](GlobalContext& g) { AbandonedBackupKeys(&g).Record(ctx, phone.id); },
       [&](GlobalContext& g) { AbandonedBackupKeys(&g).Forget(ctx, phone.id); },
       [&](GlobalContext& g) { AbandonedBackupKeys(&g).Record(ctx, tablet.id); },
       [&](GlobalContext& g) { return AbandonedBackupKeys(&g).Contains(ctx, tablet.id); }},
      {"two rotations owed",
       "puk_rotation_owed",
       {},
       [&](GlobalContext& g) { OwedPUKRotation(&g).Owe(ctx, generation - 1); },
       [&](GlobalContext& g) { OwedPUKRotation(&g).Owe(ctx, generation); },
       [&](GlobalContext& g) { return OwedPUKRotation(&g).IsOwed(ctx, *later); }},
      {"a rotation owed and one settled", "puk_rotation_owed",
       [&](GlobalContext& g) { OwedPUKRotation(&g).Owe(ctx, generation - 1); },
       [&](GlobalContext& g) { OwedPUKRotation(&g).IsOwed(ctx, *later); },
       [&](GlobalContext& g) { OwedPUKRotation(&g).Owe(ctx, generation); },
       [&](GlobalContext& g) { return OwedPUKRotation(&g).IsOwed(ctx, *later); }},
      {"a rotation posted and one shown", "puk_rotation_posted",
       [&](GlobalContext& g) { posted(g, *all_active); },
       [&](GlobalContext& g) { OwedPUKRotation(&g).IsWithheld(ctx, *later); },
       [&](GlobalContext& g) { posted(g, *later); },
       [&](GlobalContext& g) { return OwedPUKRotation(&g).IsWithheld(ctx, *later); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto open = [&](GlobalContext& g) { OpenLaptopsDatabase(g, dir.path()); };
    {
      // The file is made, and the record set up, before either process opens it: each brings its
      // own SQLite, and an open connection must not be carried across the fork.
      GlobalContext setup;
      open(setup);
      const localstorage::Permanent made(&setup);
      if (row.before) row.before(setup);
    }
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      // Should the other process find the record locked, it says so, and tries again once the
      // first is done.
      close(to_child[1]);
      close(to_parent[0]);
      int code = 1;
      try {
        GlobalContext there;
        open(there);
        Signal(to_parent[1]);
        if (Await(to_child[0])) {
          struct Busy {
            int out, in;
          } busy{to_parent[1], to_child[0]};
          sqlite3_busy_handler(
              there.GetDBConn()->handle(),
              +[](void* arg, int calls) -> int {
                const auto& b = *static_cast<Busy*>(arg);
                if (calls != 0) return 0;
                Signal(b.out);
                return Await(b.in) ? 1 : 0;
              },
              &busy);
          row.second(there);
          code = 0;
        }
      } catch (...) {
        code = 2;
      }
      Signal(to_parent[1]);
      _exit(code);
    }
    close(to_parent[1]);
    bool reaped = false;
    int status = 0;
    const auto reap = [&] {
      if (reaped) return;
      reaped = true;
      close(to_child[1]);
      // The other process ends once this one is gone from the pipes; it is killed if it hangs.
      char c = 0;
      pollfd gone{.fd = to_parent[0], .events = POLLIN};
      while (poll(&gone, 1, 10'000) == 1 && read(to_parent[0], &c, 1) == 1) {
      }
      if (waitpid(other, &status, WNOHANG) == 0) {
        kill(other, SIGKILL);
        waitpid(other, &status, 0);
      }
      close(to_parent[0]);
      close(to_child[0]);
    };
    const auto reap_on_exit = gsl::finally(reap);
    ASSERT_TRUE(Await(to_parent[0])) << "the other process did not open the database";

    GlobalContext here;
    open(here);
    struct Hook {
      const char* record;
      int go, done;
      bool fired = false;
    } hook{row.record, to_child[1], to_parent[0]};
    sqlite3_trace_v2(
        here.GetDBConn()->handle(), SQLITE_TRACE_STMT,
        +[](unsigned, void* arg, void* stmt, void*) -> int {
          auto& h = *static_cast<Hook*>(arg);
          char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
          const std::string_view text = sql != nullptr ? sql : "";
          const bool writes = (text.starts_with("INSERT") || text.starts_with("DELETE")) &&
                              text.find(h.record) != std::string_view::npos;
          sqlite3_free(sql);
          if (writes && !h.fired) {
            // The other process makes its change, or waits for this one's.
            h.fired = true;
            Signal(h.go);
            (void)Await(h.done);
          }
          return 0;
        },
        &hook);
    row.first(here);
    sqlite3_trace_v2(here.GetDBConn()->handle(), 0, nullptr, nullptr);
    ASSERT_TRUE(hook.fired);
    // Lets a waiting process try again.
    Signal(to_child[1]);
    reap();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_TRUE(row.both_kept(here));
  }
}

// A revocation that this device makes of its own accord fails, and is forgotten again; but another
// process of this device records the user's own revocation of one of the same devices while the
// post is on its way. That one stays: it holds back new keys until the chain shows it revoked.
TEST_F(UserTest, AFailedRevocationOfThisDevicesOwnForgetsOnlyWhatItAloneRecorded) {
  chain.Root(laptop);
  chain.Add(phone);
  chain.Add(tablet);
  const UserPtr all_active = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  test::TempDir dir;
  const auto open = [&](GlobalContext& g) { OpenLaptopsDatabase(g, dir.path()); };
  {
    GlobalContext setup;
    open(setup);
  }
  GlobalContext there;
  test::OtherProcess other({[&] {
                              open(there);
                              return true;
                            },
                            [&] {
                              PendingRevocation(&there).Record(ctx, {phone.id});
                              return true;
                            }});
  ASSERT_TRUE(other.Run());

  GlobalContext here;
  open(here);
  const PendingRevocation pending(&here);
  EXPECT_ANY_THROW(
      pending.ForgetIfFailed(ctx, {phone.id, tablet.id}, [&](const ContextPtr& own_accord) {
        pending.Record(own_accord, {phone.id, tablet.id});
        ASSERT_TRUE(other.Run()) << "the other process did not record the user's revocation";
        throw std::runtime_error("refused");
      }));
  EXPECT_THAT(pending.Unshown(ctx, *all_active), ElementsAre(phone.id));
}

// Two revocations of one device that this device makes of its own accord: the first in another
// process, the second here, begun while the first is on its way, so that it finds the device
// recorded. The device holds back new keys while either may still be taken, and is forgotten once
// both have failed, whichever fails first.
TEST_F(UserTest, RevocationsOfThisDevicesOwnThatAllFailForgetTheDeviceWhicheverFailsFirst) {
  chain.Root(laptop);
  chain.Add(phone);
  const UserPtr all_active = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  const auto refused = [] { throw std::runtime_error("refused"); };
  for (const bool first_fails_first : {true, false}) {
    SCOPED_TRACE(first_fails_first ? "the first fails first" : "the second fails first");
    test::TempDir dir;
    const auto open = [&](GlobalContext& g) { OpenLaptopsDatabase(g, dir.path()); };
    {
      GlobalContext setup;
      open(setup);
    }
    GlobalContext there;
    std::promise<void> refuse;
    std::thread first;
    test::OtherProcess other(
        {[&] {
           open(there);
           return true;
         },
         // The first records the device, and its answer is held.
         [&] {
           std::promise<void> recorded;
           std::future<void> on_its_way = recorded.get_future();
           first = std::thread([&, recorded = std::move(recorded)]() mutable {
             const PendingRevocation pending(&there);
             try {
               pending.ForgetIfFailed(ctx, {phone.id}, [&](const ContextPtr& own_accord) {
                 pending.Record(own_accord, {phone.id});
                 recorded.set_value();
                 refuse.get_future().wait();
                 refused();
               });
             } catch (...) {  // NOLINT(bugprone-empty-catch): the refusal that the test sends
             }
           });
           return on_its_way.wait_for(10s) == std::future_status::ready;
         },
         [&] {
           refuse.set_value();
           first.join();
           return true;
         }});
    ASSERT_TRUE(other.Run());
    ASSERT_TRUE(other.Run()) << "the first revocation did not record the device";

    GlobalContext here;
    open(here);
    const PendingRevocation pending(&here);
    EXPECT_ANY_THROW(pending.ForgetIfFailed(ctx, {phone.id}, [&](const ContextPtr& own_accord) {
      pending.Record(own_accord, {phone.id});
      if (first_fails_first) {
        ASSERT_TRUE(other.Run()) << "the first revocation did not fail";
        EXPECT_THAT(pending.Unshown(ctx, *all_active), ElementsAre(phone.id))
            << "forgotten while the second revocation is on its way";
      }
      refused();
    }));
    if (!first_fails_first) {
      EXPECT_THAT(pending.Unshown(ctx, *all_active), ElementsAre(phone.id))
          << "forgotten while the first revocation is on its way";
      ASSERT_TRUE(other.Run()) << "the first revocation did not fail";
    }
    EXPECT_THAT(pending.Unshown(ctx, *all_active), IsEmpty())
        << "every revocation failed, and the device still holds back new keys";
  }
}

// A device that was recorded before a revocation of this device's own accord began stays recorded
// when that revocation fails: by an earlier one that the server took and may keep back, by one that
// a kill cut short on its way, which the server may have taken too, or by a build that did not
// count the revocations on their way.
TEST_F(UserTest, AFailedRevocationOfThisDevicesOwnLeavesADeviceRecordedBeforeIt) {
  chain.Root(laptop);
  chain.Add(phone);
  const UserPtr all_active = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  using Recorder = std::function<void(const std::function<void(GlobalContext&)>& open)>;
  const auto record_own = [&](GlobalContext& g, const std::function<void()>& then) {
    const PendingRevocation pending(&g);
    pending.ForgetIfFailed(ctx, {phone.id}, [&](const ContextPtr& own_accord) {
      pending.Record(own_accord, {phone.id});
      then();
    });
  };
  const std::pair<std::string, Recorder> earlier[] = {
      {"a revocation that the server took",
       [&](const auto& open) {
         GlobalContext g;
         open(g);
         record_own(g, [] {});
       }},
      {"a revocation that a kill cut short",
       [&](const auto& open) {
         GlobalContext there;
         test::OtherProcess other({[&] {
           open(there);
           record_own(there, [] { _exit(0); });
           return true;
         }});
         EXPECT_FALSE(other.Run());
       }},
      {"an earlier build",
       [&](const auto& open) {
         GlobalContext g;
         open(g);
         client::RecordedDeviceIDs written;
         written.add_device_ids(phone.id.str());
         written.add_own_accord_device_ids(phone.id.str());
         const uint8_t version = 0x01;
         localstorage::Permanent(&g).Set(
             ctx, "device_revocation_pending-" + chain.uid().str() + "-" + laptop.id.str(),
             Concat({ByteView(&version, 1), protoSerializeToBytes(written)}));
       }},
  };
  for (const auto& [recorder, record] : earlier) {
    SCOPED_TRACE(recorder);
    test::TempDir dir;
    const auto open = [&](GlobalContext& g) { OpenLaptopsDatabase(g, dir.path()); };
    record(open);
    GlobalContext here;
    open(here);
    const PendingRevocation pending(&here);
    ASSERT_THAT(pending.Unshown(ctx, *all_active), ElementsAre(phone.id));
    EXPECT_ANY_THROW(pending.ForgetIfFailed(ctx, {phone.id}, [&](const ContextPtr& own_accord) {
      pending.Record(own_accord, {phone.id});
      throw std::runtime_error("refused");
    }));
    EXPECT_THAT(pending.Unshown(ctx, *all_active), ElementsAre(phone.id));
  }
}

// The user revoked the phone, and the server keeps the revocation back; the record of it was
// written by a later build, behind a version byte that this one does not know. A record that this
// build cannot read says nothing of which devices it holds back: it is not taken for one that holds
// none back, and only the user's decision on every device, in a review, starts it anew.
TEST_F(UserTest, ARevocationRecordThatThisBuildCannotReadIsNotTakenForNone) {
  chain.Root(laptop);
  chain.Add(phone);
  chain.Add(tablet);
  const UserPtr user = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  test::TempDir dir;
  const DeviceKeyProvider provider(laptop.key);
  gctx.setDB(&provider, dir.path());
  const PendingRevocation pending(&gctx);
  pending.Record(ctx, {phone.id});
  ASSERT_THAT(pending.Unshown(ctx, *user), ElementsAre(phone.id));

  client::RecordedDeviceIDs written;
  written.add_device_ids(phone.id.str());
  const uint8_t later = 0x02;
  localstorage::Permanent(&gctx).Set(
      ctx, "device_revocation_pending-" + chain.uid().str() + "-" + laptop.id.str(),
      Concat({ByteView(&later, 1), protoSerializeToBytes(written)}));
  // Whether a new key is kept from the phone.
  const auto holds_back = [&] {
    try {
      return std::ranges::count(pending.Unshown(ctx, *user), phone.id) != 0;
    } catch (const std::exception&) {
      return true;
    }
  };
  EXPECT_TRUE(holds_back()) << "a new key would go to the phone";
  // Another revocation may be refused, or kept beside what the record holds; it does not write
  // the record over.
  try {
    pending.Record(ctx, {tablet.id});
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): either answer will do
  }
  EXPECT_TRUE(holds_back()) << "another revocation wrote over the record";
  pending.KeepAllBut(ctx, {});
  EXPECT_THAT(pending.Unshown(ctx, *user), IsEmpty());
}

// A backup key whose text was never handed out, recorded so by a later build behind a version byte
// that this one does not know, must not pass for one that the user holds, which lockdown asks for:
// nobody could use it to approve a device once the others are lost.
TEST_F(UserTest, ABackupKeyRecordThatThisBuildCannotReadIsNotTakenForNone) {
  const ContextPtr ctx = laptop.Ctx();
  test::TempDir dir;
  OpenLaptopsDatabase(gctx, dir.path());
  const AbandonedBackupKeys abandoned(&gctx);
  abandoned.Record(ctx, phone.id);
  ASSERT_TRUE(abandoned.Contains(ctx, phone.id));

  client::RecordedDeviceIDs written;
  written.add_device_ids(phone.id.str());
  const uint8_t later = 0x02;
  localstorage::Permanent(&gctx).Set(
      ctx, "backup_key_abandoned-" + chain.uid().str() + "-" + laptop.id.str(),
      Concat({ByteView(&later, 1), protoSerializeToBytes(written)}));
  const auto counts_as_abandoned = [&] {
    try {
      return abandoned.Contains(ctx, phone.id);
    } catch (const std::exception&) {
      return true;
    }
  };
  EXPECT_TRUE(counts_as_abandoned());
}

// Three loads send changes of the escrow device on one tail at once, as a server that shows each
// another administrator can make them: the first and the last for the same administrator's key,
// the second for another. The server takes the last and keeps it back, then refuses the second and
// the first. The first one's failure is no part of the last one's record, which stands: posted
// again, the change would hand the server another escrow device key.
TEST_F(UserTest, AChangeKeptBackStaysRecordedWhenTheSameChangeSentBeforeItFails) {
  chain.Root(laptop);
  const UserPtr user = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  test::TempDir dir;
  const DeviceKeyProvider provider(laptop.key);
  gctx.setDB(&provider, dir.path());
  const OwedPUKRotation owed(&gctx);
  const auto change = [&](uint32_t generation) {
    return OwedPUKRotation::EscrowDeviceChange{.escrow_device_id = phone.id.str(),
                                               .admin_uid = "admin",
                                               .admin_puk_generation = generation};
  };
  // Sends `change(generation)`; `post` is the server's answer.
  const auto send = [&](uint32_t generation, const std::function<void()>& post) {
    owed.Send(ctx, *user, change(generation), nullptr, [&](User::SentLink* sent) {
      sent->seqno = user->GetSeqno() + 1;
      post();
    });
  };
  const auto refused = [] { throw std::runtime_error("refused"); };
  EXPECT_ANY_THROW(send(2, [&] {
    EXPECT_ANY_THROW(send(3, [&] {
      send(2, [] {});
      refused();
    }));
    refused();
  }));
  EXPECT_TRUE(owed.IsWithheldEscrowDeviceChange(ctx, *user, change(2)))
      << "the change that the server keeps back would be posted again";
}

// A plain rotation whose record no answer settled (its process ended on the way) holds no other
// back, while one that the server answered as taken does; so does a record that an earlier build
// wrote, which did not tell the two apart.
TEST_F(UserTest, OnlyARotationThatTheServerAnsweredOrAnEarlierBuildRecordedHoldsAnotherBack) {
  chain.Root(laptop);
  const UserPtr user = SeenBy(laptop);
  const ContextPtr ctx = laptop.Ctx();
  const std::string key = "puk_rotation_posted-" + chain.uid().str() + "-" + laptop.id.str();
  // Each opens the database in `folder` as a process of the laptop of its own.
  const auto earlier_build = [&](const std::string& folder) {
    GlobalContext g;
    OpenLaptopsDatabase(g, folder);
    client::PostedPerUserKeyRotation written;
    written.set_seqno(user->GetSeqno() + 1);
    written.set_writes(1);
    written.set_senders(1);
    written.set_id("0123456789abcdef");
    const uint8_t version = 0x01;
    localstorage::Permanent(&g).Set(
        ctx, key, Concat({ByteView(&version, 1), protoSerializeToBytes(written)}));
  };
  const auto sent = [&](const std::string& folder, bool answered) {
    test::OtherProcess other({[&] {
      GlobalContext g;
      OpenLaptopsDatabase(g, folder);
      OwedPUKRotation(&g).Send(ctx, *user, std::nullopt, nullptr, [&](User::SentLink* link) {
        link->seqno = user->GetSeqno() + 1;
        if (!answered) _exit(0);
      });
      return true;
    }});
    EXPECT_EQ(other.Run(), answered);
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> record;
    bool withheld;
  } rows[] = {
      {"cut short on its way", [&](const std::string& folder) { sent(folder, false); }, false},
      {"answered as taken", [&](const std::string& folder) { sent(folder, true); }, true},
      {"recorded by an earlier build", earlier_build, true},
  };
  for (const auto& [name, record, withheld] : rows) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    record(dir.path());
    GlobalContext here;
    OpenLaptopsDatabase(here, dir.path());
    EXPECT_EQ(OwedPUKRotation(&here).IsWithheld(ctx, *user), withheld);
  }
}

}  // namespace
}  // namespace orvane
