// The stores, on a real encrypted database file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gsl/narrow>

#include "core/device_key_provider.h"
#include "db/conn.h"
#include "db/error.h"
#include "db/statement.h"
#include "host/user_database.h"
#include "storage/contact_storage.h"
#include "storage/sigchain_storage.h"
#include "storage/tail_storage.h"
#include "testing/chains/server_links.h"
#include "testing/chains/user_chain.h"
#include "testing/runtime/errors.h"
#include "testing/runtime/recording_logger.h"
#include "testing/support/temp_dir.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ThrowsError;

class StoreTest : public testing::Test {
 protected:
  StoreTest() { Restart(); }

  void Restart() {
    gctx.emplace();
    gctx->SetLog(&log);
    gctx->setUID(UserID("me"));
    gctx->setOVDeviceID(device.id);
    const DeviceKeyProvider provider(device.key);
    gctx->setDB(&provider, dir.path());
  }

  db::Conn& conn() { return *gctx->GetDBConn(); }

  // Another process has the database to itself for as long as the result lives; or, with
  // `reads`, holds it for a write of its own, which lets this one read but not write.
  std::unique_ptr<db::Conn> LockDatabase(bool reads = false) {
    conn().setGuardedSlot(0ms);
    auto other =
        std::make_unique<db::Conn>(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                                   DeriveDatabaseKey(device.key));
    db::Exec(*other, reads ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE");
    return other;
  }

  std::optional<Bytes> Row(const localstorage::SQLiteKVStore& table, const std::string& key) {
    Bytes value;
    return table.Get(ctx, key, &value) ? std::optional(value) : std::nullopt;
  }

  test::TempDir dir;
  test::RecordingLogger log;
  test::ChainDevice device{"laptop"};
  ContextPtr ctx = device.Ctx();
  std::optional<GlobalContext> gctx;
};

using KVStore = StoreTest;

TEST_F(KVStore, KeepsValuesPerTableAcrossRestarts) {
  const std::string key = "'; DROP TABLE kv_store_cache; --" + std::string(200, 'k');
  localstorage::Cache(&*gctx).Set(ctx, key, {1});
  localstorage::Cache(&*gctx).Set(ctx, key, {0, 2});
  localstorage::Permanent(&*gctx).Set(ctx, key, {});
  Restart();

  const localstorage::Cache cache(&*gctx);
  EXPECT_EQ(Row(cache, key), (Bytes{0, 2}));
  EXPECT_EQ(Row(localstorage::Permanent(&*gctx), key), Bytes());

  db::Exec(conn(), "UPDATE kv_store_cache SET mtime=DATETIME(0, 'unixepoch')");
  cache.Access(ctx, key);
  uint64_t mtime = 0;
  db::QueryRow(conn(), "SELECT STRFTIME('%s', mtime) FROM kv_store_cache").Scan(mtime);
  EXPECT_GT(mtime, 0);

  cache.Delete(ctx, key);
  EXPECT_EQ(Row(cache, key), std::nullopt);
}

using ChainRecords = StoreTest;

TEST_F(ChainRecords, AreStoredUnderTheirKeysAndVersions) {
  test::UserChain user("u1");
  user.Root(device);
  test::AccountChain account;
  account.Append(test::AccountRootLink("a1", kCommercialCloudId, 1));
  const v1::LinkHash& tail = user.state().GetTailHash();

  const SigchainStorage storage(&*gctx);
  storage.StoreUser(ctx, user.uid(), user.state());
  storage.StoreAccount(ctx, "a1", account.state);
  storage.StoreTail(ctx, ChainType::USER, "u1", tail);
  EXPECT_EQ(Row(localstorage::Cache(&*gctx), "us_u1").value().at(0), 0x12);
  EXPECT_EQ(Row(localstorage::Cache(&*gctx), "acc_a1"),
            Concat({"\x02", account.state.Serialize()}));
  EXPECT_EQ(Row(localstorage::Permanent(&*gctx), "tail_-1-u1"),
            Concat({"\x01\x0a\x20", tail.hash()}));

  user_sigchain::State stored_user;
  ASSERT_TRUE(storage.FetchUser(ctx, user.uid(), &stored_user));
  EXPECT_TRUE(stored_user.HasAccessiblePUKs(device.id));
  account_sigchain::State stored_account;
  ASSERT_TRUE(storage.FetchAccount(ctx, "a1", &stored_account));
  EXPECT_EQ(stored_account.GetChainIden(), "a1");
  v1::LinkHash stored_tail;
  EXPECT_FALSE(storage.FetchTail(ctx, ChainType::ACCOUNT, "u1", &stored_tail));

  const auto refused = ThrowsError(ErrorCode::kGeneric, ExtCode::kEmptyChainIden);
  EXPECT_THAT([&] { storage.StoreAccount(ctx, "", account.state); }, refused);
  EXPECT_THAT([&] { storage.StoreTail(ctx, ChainType::USER, "", tail); }, refused);
  EXPECT_THAT([&] { storage.FetchTail(ctx, ChainType::USER, "", &stored_tail); }, refused);
}

TEST_F(ChainRecords, ThatCannotBeUsedCountAsAbsent) {
  const SigchainStorage storage(&*gctx);
  const localstorage::Cache cache(&*gctx);
  user_sigchain::State user(UserID("untouched"), false);

  for (const Bytes& other_version : {Bytes{0x11}, Bytes{}}) {
    cache.Set(ctx, "us_u1", other_version);
    EXPECT_FALSE(storage.FetchUser(ctx, UserID("u1"), &user));
    EXPECT_EQ(Row(cache, "us_u1"), other_version);
  }
  EXPECT_FALSE(log.Contains("corrupted"));

  cache.Set(ctx, "us_u1", {0x12, 0xff});
  EXPECT_FALSE(storage.FetchUser(ctx, UserID("u1"), &user));
  EXPECT_EQ(Row(cache, "us_u1"), std::nullopt);
  EXPECT_TRUE(log.Contains("corrupted value in user cache for ID: u1, got error: "));
  EXPECT_EQ(user.GetChainIden(), "untouched");

  const auto old_keys = {"acc_a1/-I", "acc_a1/--", "acc_a1/AI", "acc_a1/A-"};
  for (const char* key : old_keys) cache.Set(ctx, key, {1});
  account_sigchain::State account;
  EXPECT_FALSE(storage.FetchAccount(ctx, "a1", &account));
  for (const char* key : old_keys) EXPECT_EQ(Row(cache, key), std::nullopt) << key;
}

// One address's chain at three points: `start`, and two continuations of it.
class Tails : public StoreTest {
 protected:
  Tails() {
    start.Append(test::EmailRootLink("ann@example.com", kCommercialCloudId, 1));
    longer = forked = start;
    longer.Append(test::EmailOwnerLink(start.state, UserID("ann"), 2));
    forked.Append(test::EmailOwnerLink(start.state, UserID("eve"), 2));
  }

  void Load(TailStorage& tails, const email_sigchain::State& chain) {
    tails.CheckAndStoreTail(ctx, *tails.AcquireToken(), chain);
  }

  static auto IsRefused() {
    return ThrowsError(ErrorCode::kGeneric, ExtCode::kUserLoader, "not found on current chain");
  }

  test::EmailChain start, longer, forked;
};

TEST_F(Tails, RefuseRollbackAndForkAfterARestartAndUnderAnotherSpelling) {
  {
    TailStorage tails(&*gctx);
    Load(tails, start.state);
    Load(tails, longer.state);
  }
  Restart();

  client::EmailChainState recased = start.state.Record();
  recased.mutable_email()->set_email(" Ann@Example.com");
  TailStorage tails(&*gctx);
  for (const auto& chain : {start.state, forked.state, email_sigchain::State(recased)}) {
    EXPECT_THAT([&] { Load(tails, chain); }, IsRefused());
  }
  Load(tails, longer.state);
  Load(tails, email_sigchain::State());
}

TEST_F(Tails, HoldALoadOnlyToWhatWasKnownWhenItBegan) {
  TailStorage tails(&*gctx);
  auto slow = tails.AcquireToken();
  Load(tails, longer.state);
  tails.CheckAndStoreTail(ctx, *slow, start.state);

  // Its older tail has displaced the newer one neither in memory nor in the database.
  EXPECT_THAT([&] { Load(tails, start.state); }, IsRefused());
  slow.reset();
  EXPECT_THAT([&] { Load(tails, start.state); }, IsRefused());
}

// A tail recorded after a load began, by another load or by the load itself, does not make its
// older chain a rollback; but the two chains must be one, the shorter a beginning of the longer.
TEST_F(Tails, HoldALoadToBeOneChainWithWhatWasRecordedSince) {
  test::EmailChain longest = longer;
  longest.Append(test::EmailOwnerLink(longer.state, UserID("ann"), 3));
  test::EmailChain forked_longer = forked;
  forked_longer.Append(test::EmailOwnerLink(forked.state, UserID("eve"), 3));

  TailStorage tails(&*gctx);
  Load(tails, start.state);
  auto batch = tails.AcquireToken();
  auto slow = tails.AcquireToken();
  const auto check = [&](const TailStorage::Token& token, const email_sigchain::State& chain) {
    return [&] { tails.CheckAndStoreTail(ctx, token, chain); };
  };
  tails.CheckAndStoreTail(ctx, *batch, longer.state);
  EXPECT_THAT(check(*batch, forked.state), IsRefused());
  EXPECT_THAT(check(*slow, forked_longer.state), IsRefused());
  EXPECT_NO_THROW(check(*slow, start.state)());

  Load(tails, longest.state);
  EXPECT_THAT(check(*slow, forked.state), IsRefused());
  EXPECT_NO_THROW(check(*slow, longer.state)());
  EXPECT_NO_THROW(check(*batch, start.state)());

  slow.reset();
  batch.reset();
  EXPECT_THAT([&] { Load(tails, longer.state); }, IsRefused());
  Load(tails, longest.state);
}

TEST_F(Tails, AFailedReadLetsNothingPass) {
  TailStorage tails(&*gctx);
  Load(tails, longer.state);

  const auto token = tails.AcquireToken();
  const auto check_rollback = [&] { tails.CheckAndStoreTail(ctx, *token, start.state); };
  {
    const auto lock = LockDatabase();
    EXPECT_THAT(check_rollback, ThrowsError<db::Error>(ErrorCode::kDatabase));
  }
  EXPECT_THAT(check_rollback, IsRefused());
}

// A chain that passed its check while another process held the database for a write: its tail
// could not be written then. It binds every check all the same, from memory, whenever the check's
// load began, and the next check of the chain writes it, so that it outlives a restart.
TEST_F(Tails, ATailThatCouldNotBeWrittenBindsEveryCheckAndIsWrittenAtTheNext) {
  TailStorage tails(&*gctx);
  Load(tails, start.state);
  const auto slow = tails.AcquireToken();
  {
    const auto lock = LockDatabase(/*reads=*/true);
    EXPECT_THAT([&] { Load(tails, longer.state); }, ThrowsError<db::Error>(ErrorCode::kDatabase));
    for (const auto& rollback : {start.state, forked.state}) {
      EXPECT_THAT([&] { Load(tails, rollback); }, IsRefused());
      EXPECT_THAT([&] { tails.CheckTail(ctx, *slow, rollback); }, IsRefused());
    }
  }
  tails.CheckTail(ctx, *tails.AcquireToken(), longer.state);

  Restart();
  TailStorage after(&*gctx);
  EXPECT_THAT([&] { Load(after, start.state); }, IsRefused());
  Load(after, longer.state);
}

// The same where the other process holds the database for an exclusive write, so that not even
// the stored tail can be read: a chain that verified whole binds every later check all the same
// and is written at the next, unless it lacks a tail known here (a fork of it is owed nothing).
TEST_F(Tails, AChainVerifiedWhileNotEvenItsTailCouldBeReadBindsEveryCheck) {
  TailStorage tails(&*gctx);
  Load(tails, start.state);
  {
    const auto lock = LockDatabase();
    EXPECT_THAT([&] { tails.CheckVerifiedTail(ctx, *tails.AcquireToken(), longer.state); },
                ThrowsError<db::Error>(ErrorCode::kDatabase));
    EXPECT_THAT([&] { Load(tails, forked.state); }, ThrowsError<db::Error>(ErrorCode::kDatabase));
  }
  for (const auto& rollback : {start.state, forked.state}) {
    EXPECT_THAT([&] { tails.CheckTail(ctx, *tails.AcquireToken(), rollback); }, IsRefused());
  }
  tails.CheckTail(ctx, *tails.AcquireToken(), longer.state);

  Restart();
  TailStorage after(&*gctx);
  EXPECT_THAT([&] { Load(after, start.state); }, IsRefused());
  Load(after, longer.state);
}

// Another process on the same folder records a longer chain while a load here is still at work.
// Every check here from then on is held to the other's tail: a load that began after it, and one
// that began before, for of the other's chain nothing is known here but its tail. Nothing here
// replaces what the other recorded.
TEST_F(Tails, AnotherProcesssLaterTailHoldsEveryCheckHereFromThenOn) {
  test::EmailChain longest = longer;
  longest.Append(test::EmailOwnerLink(longer.state, UserID("ann"), 3));
  TailStorage here(&*gctx);
  auto slow = here.AcquireToken();
  Load(here, start.state);
  {
    GlobalContext other;
    other.SetLog(&log);
    other.setUID(UserID("me"));
    other.setOVDeviceID(device.id);
    const DeviceKeyProvider provider(device.key);
    other.setDB(&provider, dir.path());
    TailStorage there(&other);
    Load(there, longest.state);
  }
  for (const auto& rollback : {start.state, longer.state}) {
    EXPECT_THAT([&] { Load(here, rollback); }, IsRefused());
    EXPECT_THAT([&] { here.CheckAndStoreTail(ctx, *slow, rollback); }, IsRefused());
  }
  Load(here, longest.state);
  slow.reset();

  Restart();
  TailStorage after(&*gctx);
  EXPECT_THAT([&] { Load(after, longer.state); }, IsRefused());
  Load(after, longest.state);
}

TEST_F(Tails, OverlappingLoadsLeaveTheLongestChainsTail) {
  std::vector<email_sigchain::State> lengths;
  for (int64_t time = 3; time < 11; ++time) {
    longer.Append(test::EmailOwnerLink(longer.state, UserID("ann"), time));
    lengths.push_back(longer.state);
  }

  TailStorage tails(&*gctx);
  std::vector<std::unique_ptr<TailStorage::Token>> tokens;
  while (tokens.size() < lengths.size()) tokens.push_back(tails.AcquireToken());
  std::vector<std::jthread> loads;
  loads.reserve(lengths.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    loads.emplace_back(
        [&, i, token = std::move(tokens[i])] { tails.CheckAndStoreTail(ctx, *token, lengths[i]); });
  }
  loads.clear();

  EXPECT_THAT([&] { Load(tails, lengths[lengths.size() - 2]); }, IsRefused());
  Load(tails, lengths.back());
}

class Contacts : public StoreTest {
 protected:
  // The table of addresses as it was before it had the tracking column, and a row of it.
  static constexpr char kOldAddressTable[] =
      "CREATE TABLE fingerprint_mapping_contact_records_v1 (id VARCHAR(128) NOT NULL, type INT "
      "NOT NULL, fingerprint VARCHAR(64), ctime DATETIME(6) NOT NULL, mtime DATETIME(6) NOT "
      "NULL, signing_kid VARCHAR(68), last_synced DATETIME(6) NOT NULL, PRIMARY KEY(id, type))";
  static constexpr char kOldAddressRow[] =
      "INSERT INTO fingerprint_mapping_contact_records_v1 VALUES('ann@example.com', 0, 'old', "
      "DATETIME('now'), DATETIME('now'), NULL, DATETIME(0, 'unixepoch'))";

  static UtcTime At(std::chrono::milliseconds since_epoch) { return UtcTime(since_epoch); }

  const UserID ann{"ann"};
};

TEST_F(Contacts, AUserKeepsTheirCreationTimeAndMeetingCount) {
  contacts::SQLContactStorage store(&*gctx);
  store.CreateContactUserRecord(ctx, ann, 0, At(1500ms), "first", 1, /*in_meeting=*/true);
  store.CreateContactUserRecord(ctx, ann, 2, At(5s), "other cloud", 9, /*in_meeting=*/true);
  db::Exec(conn(), "UPDATE user_contact_records_v1 SET signing_kid='kid' WHERE cloud_id=0");
  store.CreateContactUserRecord(ctx, ann, 0, At(20s), "second", 2, /*in_meeting=*/true);
  store.CreateContactUserRecord(ctx, ann, 0, At(30s), "third", 3, /*in_meeting=*/false);

  const contacts::UserRecord record = store.GetContactUserRecord(ctx, ann, 0).value();
  EXPECT_EQ(record.fingerprint().fingerprint(), "third");
  EXPECT_EQ(record.seqno().seqno(), 3);
  EXPECT_EQ(record.ctime().time(), ToUnixNanos(At(1s)));
  EXPECT_EQ(record.mtime().time(), ToUnixNanos(At(30s)));
  EXPECT_EQ(record.meeting_count(), 2);
  EXPECT_EQ(record.signed_by().kid(), "kid");

  EXPECT_TRUE(store.RemoveContactUserRecord(ctx, ann, 0));
  EXPECT_FALSE(store.RemoveContactUserRecord(ctx, ann, 0));
  EXPECT_FALSE(store.GetContactUserRecord(ctx, ann, 0));
  EXPECT_EQ(store.GetContactUserRecord(ctx, ann, 2).value().meeting_count(), 1);

  EXPECT_THROW(store.CreateContactUserRecord(ctx, ann, 0, At(-2s), "f", 1, false),
               gsl::narrowing_error);
}

TEST_F(Contacts, AnAddressKeepsItsCreationTimeAndStaysExplicitlyTracked) {
  contacts::SQLContactStorage store(&*gctx);
  const auto record = [&] { return store.GetContactEmailRecord(ctx, "ann@example.com").value(); };
  store.CreateContactEmailRecord(ctx, "ann@example.com", At(10s), "seen", false);
  EXPECT_FALSE(record().is_explicit_track());
  store.CreateContactEmailRecord(ctx, "ann@example.com", At(20s), "verified", true);
  store.CreateContactEmailRecord(ctx, "ann@example.com", At(30s), "seen again", false);
  EXPECT_TRUE(record().is_explicit_track());
  EXPECT_EQ(record().fingerprint().fingerprint(), "verified");
  EXPECT_EQ(record().ctime().time(), ToUnixNanos(At(10s)));
  EXPECT_EQ(record().mtime().time(), ToUnixNanos(At(30s)));

  store.CreateContactEmailRecord(ctx, "ann@example.com", At(40s), "", true);
  EXPECT_FALSE(store.GetContactEmailRecord(ctx, "ann@example.com"));
  EXPECT_TRUE(store.RemoveContactEmailRecord(ctx, "ann@example.com"));
  EXPECT_FALSE(store.RemoveContactEmailRecord(ctx, "ann@example.com"));
}

// A key finding records the fingerprint that it was shown only where it found none recorded; the
// user may verify the contact between its look and its write, in another process or thread. What
// was merely seen then neither replaces the verified fingerprint nor passes for verified, and the
// first of two sightings stays. A record without a fingerprint counts as none.
TEST_F(Contacts, ASightingLeavesAFingerprintThatIsRecordedAlready) {
  contacts::SQLContactStorage store(&*gctx);
  const auto record = [&](const char* address) {
    return store.GetContactEmailRecord(ctx, address).value();
  };
  ASSERT_FALSE(store.GetContactEmailRecord(ctx, "ann@example.com"));
  store.StoreVerifiedContact(ctx, ann, 0, "ann@example.com", At(10s), "verified", 1);
  store.CreateContactEmailRecord(ctx, "ann@example.com", At(20s), "shown by the server", false);
  EXPECT_EQ(record("ann@example.com").fingerprint().fingerprint(), "verified");
  EXPECT_TRUE(record("ann@example.com").is_explicit_track());

  store.CreateContactEmailRecord(ctx, "bob@example.com", At(10s), "seen first", false);
  store.CreateContactEmailRecord(ctx, "bob@example.com", At(20s), "seen second", false);
  EXPECT_EQ(record("bob@example.com").fingerprint().fingerprint(), "seen first");
  store.CreateContactEmailRecord(ctx, "bob@example.com", At(30s), "verified", true);
  EXPECT_EQ(record("bob@example.com").fingerprint().fingerprint(), "verified");

  store.CreateContactEmailRecord(ctx, "cy@example.com", At(10s), "", false);
  store.CreateContactEmailRecord(ctx, "cy@example.com", At(20s), "seen", false);
  EXPECT_EQ(record("cy@example.com").fingerprint().fingerprint(), "seen");
  EXPECT_FALSE(record("cy@example.com").is_explicit_track());
}

TEST_F(Contacts, DevicesComeBackWithTheirRawKeysLatestFirst) {
  contacts::SQLContactStorage store(&*gctx);
  const OVDeviceID phone(std::string("\0\xff phone", 8));
  const auto key = device.key.PublicSigningKey();
  store.UpdateContactDeviceRecord(ctx, ann, 0, device.id,
                                  DeviceKey::KeyGen(false).PublicSigningKey(), At(20s));
  store.UpdateContactDeviceRecord(ctx, ann, 0, phone, key, At(10s));
  store.CreateContactDeviceRecord(ctx, ann, 0, device.id, key);

  const auto records = store.GetContactDeviceRecordsForUser(ctx, ann, 0);
  ASSERT_EQ(records.size(), 2);
  EXPECT_EQ(records[0].device_id().device_id(), phone.str());
  EXPECT_EQ(records[1].mtime().time(), 0);
  EXPECT_EQ(store.GetContactDeviceRecord(ctx, ann, 0, device.id).value().device_key().key(),
            key.to_string());
  EXPECT_FALSE(store.GetContactDeviceRecord(ctx, ann, 2, device.id));
}

TEST_F(Contacts, RowsOfTheOldTableBecomeExplicitlyTracked) {
  db::Exec(conn(), kOldAddressTable);
  db::Exec(conn(), kOldAddressRow);

  for (const char* start : {"first start", "second start"}) {
    contacts::SQLContactStorage store(&*gctx);
    EXPECT_TRUE(store.GetContactEmailRecord(ctx, "ann@example.com").value().is_explicit_track())
        << start;
  }
}

// While another process writes, a change here waits its turn, as a single write does, rather than
// failing at once because it read something first.
TEST_F(Contacts, AChangeThatReadsFirstWaitsForAnotherProcesssWrite) {
  std::optional<contacts::SQLContactStorage> store(&*gctx);
  const auto drop_tracking_column = [&] {
    store.reset();
    db::Exec(conn(), "DROP TABLE fingerprint_mapping_contact_records_v1");
    db::Exec(conn(), kOldAddressTable);
    db::Exec(conn(), kOldAddressRow);
  };
  const struct {
    const char* change;
    std::function<void()> before;
    std::function<void()> run;
  } changes[] = {
      {"a user's removal", [] {},
       [&] { EXPECT_TRUE(store->RemoveContactUserRecord(ctx, ann, 0)); }},
      {"an address's removal", [] {},
       [&] { EXPECT_TRUE(store->RemoveContactEmailRecord(ctx, "ann@example.com")); }},
      {"the removal of users by fingerprint", [] {},
       [&] { EXPECT_TRUE(store->RemoveContactUserRecordsWithFingerprint(ctx, "verified")); }},
      {"the end of an address's tracking", [] {},
       [&] {
         store->RemoveContactTracking(ctx, "ann@example.com", std::nullopt);
         EXPECT_FALSE(store->GetContactUserRecord(ctx, ann, 0));
       }},
      // The first start after the column came, on tables that were all there before.
      {"the first start with the tracking column", drop_tracking_column,
       [&] { store.emplace(&*gctx); }},
  };
  for (const auto& [change, before, run] : changes) {
    store->CreateContactUserRecord(ctx, ann, 0, At(10s), "verified", 1, false);
    store->CreateContactEmailRecord(ctx, "ann@example.com", At(10s), "verified", true);
    before();
    db::Conn other(std::filesystem::directory_iterator(dir.path())->path().c_str(),
                   DeriveDatabaseKey(device.key));
    db::Exec(other, "BEGIN IMMEDIATE");
    auto changed = std::async(std::launch::async, run);
    EXPECT_EQ(changed.wait_for(50ms), std::future_status::timeout) << change;
    db::Exec(other, "COMMIT");
    EXPECT_NO_THROW(changed.get()) << change;
  }
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->GetContactEmailRecord(ctx, "ann@example.com").value().is_explicit_track());
}

// A verification and its withdrawal each change the records of both the user and the address:
// where the change to the address fails, that to the user is undone with it.
TEST_F(Contacts, AVerificationIsStoredAndWithdrawnWhole) {
  contacts::SQLContactStorage store(&*gctx);
  const auto user = [&] { return store.GetContactUserRecord(ctx, ann, 0).has_value(); };
  const auto failing = [&](const std::string& change) {
    db::Exec(conn(), "CREATE TRIGGER failing BEFORE " + change +
                         " ON fingerprint_mapping_contact_records_v1"
                         " BEGIN SELECT RAISE(ABORT, 'the disk is full'); END");
  };
  failing("INSERT");
  EXPECT_ANY_THROW(
      store.StoreVerifiedContact(ctx, ann, 0, "ann@example.com", At(10s), "verified", 1));
  EXPECT_FALSE(user());
  db::Exec(conn(), "DROP TRIGGER failing");

  store.StoreVerifiedContact(ctx, ann, 0, "ann@example.com", At(10s), "verified", 1);
  ASSERT_TRUE(store.GetContactEmailRecord(ctx, "ann@example.com").value().is_explicit_track());
  failing("DELETE");
  EXPECT_ANY_THROW(store.RemoveContactTracking(ctx, "ann@example.com", std::nullopt));
  EXPECT_TRUE(user());
  db::Exec(conn(), "DROP TRIGGER failing");
  store.RemoveContactTracking(ctx, "ann@example.com", std::nullopt);
  EXPECT_FALSE(user());
  EXPECT_FALSE(store.GetContactEmailRecord(ctx, "ann@example.com"));

  // An address only seen, not verified, says nothing of who was verified: the user named for it
  // now goes, and only they, unless verified at an address of theirs.
  store.StoreVerifiedContact(ctx, ann, 0, "ann@example.com", At(20s), "verified", 1);
  store.CreateContactUserRecord(ctx, ann, 2, At(20s), "seen", 1, /*in_meeting=*/false);
  store.CreateContactEmailRecord(ctx, "seen@example.com", At(20s), "verified", false);
  store.RemoveContactTracking(ctx, "seen@example.com", std::pair(ann, 2U));
  EXPECT_TRUE(user());
  EXPECT_FALSE(store.GetContactUserRecord(ctx, ann, 2));
  EXPECT_FALSE(store.GetContactEmailRecord(ctx, "seen@example.com"));
}

// A user's fingerprint covers their chains, not an address: verified at two of their addresses,
// they stay verified at the one whose verification is not withdrawn.
TEST_F(Contacts, AWithdrawnAddressLeavesTheUserVerifiedAtAnother) {
  contacts::SQLContactStorage store(&*gctx);
  store.StoreVerifiedContact(ctx, ann, 0, "ann@work.example", At(10s), "verified", 1);
  store.StoreVerifiedContact(ctx, ann, 0, "ann@home.example", At(20s), "verified", 1);

  store.RemoveContactTracking(ctx, "ann@home.example", std::pair(ann, 0U));
  EXPECT_FALSE(store.GetContactEmailRecord(ctx, "ann@home.example"));
  EXPECT_TRUE(store.GetContactEmailRecord(ctx, "ann@work.example"));
  EXPECT_TRUE(store.GetContactUserRecord(ctx, ann, 0));
  // Nor does an address only seen, for which the server names them now.
  store.CreateContactEmailRecord(ctx, "ann@seen.example", At(30s), "verified", false);
  store.RemoveContactTracking(ctx, "ann@seen.example", std::pair(ann, 0U));
  EXPECT_TRUE(store.GetContactUserRecord(ctx, ann, 0));

  store.RemoveContactTracking(ctx, "ann@work.example", std::pair(ann, 0U));
  EXPECT_FALSE(store.GetContactUserRecord(ctx, ann, 0));
}

TEST_F(Contacts, AFailedReadIsNotTakenForAnUnknownContact) {
  contacts::SQLContactStorage store(&*gctx);
  const auto lock = LockDatabase();
  EXPECT_THROW(store.GetContactEmailRecord(ctx, "ann@example.com"), db::Error);
  EXPECT_THROW(store.GetContactUserRecord(ctx, ann, 0), db::Error);
  EXPECT_THROW(store.GetContactDeviceRecord(ctx, ann, 0, device.id), db::Error);
  EXPECT_THROW(store.GetContactDeviceRecordsForUser(ctx, ann, 0), db::Error);
}

}  // namespace
}  // namespace orvane
