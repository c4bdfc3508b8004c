#include "device/phase2_device_key_poster.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "db/statement.h"
#include "host/user_database.h"
#include "loader/local_sigchain_inbox.h"
#include "loader/reloading_user_loader.h"
#include "proto/orvaned/v1/device_key_post.pb.h"
#include "testing/client/client.h"
#include "testing/device/test_device.h"
#include "testing/runtime/errors.h"
#include "testing/support/onlooker.h"
#include "user/owed_puk_rotation.h"
#include "user/pending_revocation.h"
#include "user/user.h"
#include "user/user_actor.h"

namespace orvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Poster = Phase2LocalDeviceKeyPoster;
using Record = client::DeviceSecretStorageEncrypted;
using enum Poster::EnsureDeviceKeyResult::Result;

constexpr char kRotate[] = "device/rotate";

// One run of the application.
struct Process {
  Process(KeyServer& server, Machine& machine, const ClientOptions& options)
      : client(server, machine, options),
        poster(std::make_shared<Poster>(&client.gctx, cache, machine.data_dir.path())) {
    client.gctx.setDeviceKeyPoster(poster);
  }

  ContextPtr Ctx() const { return keys.WorkerCtxAllowNoDeviceKey(SourceApplication::OV_SERVICE); }

  Poster::EnsureDeviceKeyResult Ensure() {
    return poster->EnsureDeviceKeyImpl(Ctx(), keys, client.gctx.GetInitAuthOptions());
  }

  // The rest of a sign-in, in `folder`: the data folder, or empty for a session in memory.
  void OpenDatabase(const std::optional<std::string>& folder = std::nullopt) {
    const bool rotated =
        poster->OpenDatabase(Ctx(), keys, folder.value_or(client.app.machine.data_dir.path()));
    InstallLoaders(&client.gctx);
    if (rotated) poster->RefreshAfterRotation(Ctx());
    client.gctx.setUserActor(std::make_shared<UserActor>(&client.gctx));
    client.gctx.setSigchainInbox(std::make_shared<LocalSigchainInbox>(&client.gctx));
  }

  void Rotate() { poster->RotateDeviceKey(Ctx(), keys); }

  LocalDeviceSecretStorageCache cache;
  DeviceKeyProvider keys;
  Client client;
  const std::shared_ptr<Poster> poster;
};

// While it lives, no database file can be written to.
class NoDatabaseWrites {
 public:
  NoDatabaseWrites() {
    set("write", reinterpret_cast<sqlite3_syscall_ptr>(+[](int, const void*, size_t) -> ssize_t {
          errno = EIO;
          return -1;
        }));
    set("pwrite",
        reinterpret_cast<sqlite3_syscall_ptr>(+[](int, const void*, size_t, off_t) -> ssize_t {
          errno = EIO;
          return -1;
        }));
    set("pwrite64",
        reinterpret_cast<sqlite3_syscall_ptr>(+[](int, const void*, size_t, off64_t) -> ssize_t {
          errno = EIO;
          return -1;
        }));
  }
  ~NoDatabaseWrites() {
    for (const char* call : {"write", "pwrite", "pwrite64"})
      vfs_->xSetSystemCall(vfs_, call, nullptr);
  }
  NoDatabaseWrites(const NoDatabaseWrites&) = delete;
  NoDatabaseWrites& operator=(const NoDatabaseWrites&) = delete;

 private:
  void set(const char* call, sqlite3_syscall_ptr failing) {
    if (vfs_->xGetSystemCall(vfs_, call) != nullptr) vfs_->xSetSystemCall(vfs_, call, failing);
  }
  sqlite3_vfs* const vfs_ = sqlite3_vfs_find(nullptr);
};

class Phase2PosterTest : public ::testing::Test {
 protected:
  Phase2PosterTest() { Restart(); }

  Process& Restart() { return run_.emplace(server_, machine_, options_); }

  std::string Key() const { return run_->keys.GetDeviceKey()->PublicSigningKeyHex(); }
  GlobalContext& gctx() { return run_->client.gctx; }

  Record Stored() const {
    const Bytes stored = machine_.secrets.entries().at(name_);
    EXPECT_EQ(machine_.dedicated_secrets.entries().at(uid_.str()), stored);
    return ParseProtoOrThrow<Record>(stored);
  }

  void Store(const Bytes& stored) {
    machine_.secrets.set_entries({{name_, stored}});
    machine_.dedicated_secrets.set_entries({{uid_.str(), stored}});
  }

  void EditRecord(const std::function<void(Record&)>& edit) {
    Record record = Stored();
    edit(record);
    Store(protoSerializeToBytes(record));
  }

  const UserID uid_{"alice"};
  const std::string name_ = getSecretStoreKeyForDeviceKey(uid_, "hwid-p2", {});
  KeyServer server_;
  ClientOptions options_{
      .uid = uid_,
      .token = server_.AddUser({.uid = uid_, .email = "alice@example.com", .account_id = "acme"}),
      .auth = {.device_name = "Laptop", .device_type = DeviceType::DESKTOP}};
  Machine machine_;
  std::optional<Process> run_;
};

TEST_F(Phase2PosterTest, AKeyOutlastsARestartButIsNotInTheStores) {
  const auto first = run_->Ensure();
  EXPECT_EQ(first.result, NEW_KEY_CREATED);
  EXPECT_EQ(to_string(first.diagnostics),
            "corrupted=false, legacy=false, partial=false, no_key_in_slots=false, "
            "sentinel_file=false, dss_usable=true, kwk_unavailable=false, retry_count=0");
  EXPECT_EQ(run_->Ensure().result, ALREADY_LOADED);
  const DeviceKeyPtr key = run_->keys.GetDeviceKey();
  const OVDeviceID id = gctx().GetOVDeviceID();
  EXPECT_TRUE(key->HasPQ());

  // The box as another client would open it.
  const std::string kwk = server_.KeyWrappingKey(uid_, id.ToHexString()).value();
  const Bytes opened =
      SecretKeySeedBase(kwk)
          .DeriveSecretKey("Orvane-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK", {})
          .DecryptWithBoundKey("Orvane-1-ClientOnly-KDF-SecretStore", {},
                               Stored().device_key_ciphertext(), SecretKey::Algorithm{1});
  EXPECT_EQ(opened, ToBytes(key->Serialize()));
  const std::string private_key =
      ParseProtoOrThrow<client::DeviceKey>(opened).signing_private_key();
  EXPECT_THAT(Stored().SerializeAsString(), Not(HasSubstr(private_key)));
  EXPECT_THAT(Stored().SerializeAsString(), Not(HasSubstr(kwk)));

  const auto second = Restart().Ensure();
  EXPECT_EQ(second.result, EXISTING_KEY_LOADED);
  EXPECT_TRUE(second.diagnostics.sentinel_file);
  EXPECT_EQ(Key(), key->PublicSigningKeyHex());
  EXPECT_EQ(gctx().GetOVDeviceID(), id);

  run_->keys.SetDeviceKey(nullptr);
  EXPECT_EQ(run_->Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(server_.CallCount("kwk"), 1) << "the second load is from the cache";
}

TEST_F(Phase2PosterTest, AKeyThatIsLostForGoodIsReplaced) {
  const std::pair<std::string, std::function<void()>> losses[] = {
      {"kwk_unavailable=true", [&] { server_.ForgetKeyWrappingKeys(uid_); }},
      {"corrupted=true",
       [&] {
         Store({0xff, 0xff});
       }},
      {"no_key_in_slots=true",
       [&] {
         EditRecord([](Record& record) {
           record.mutable_next_device_key_ciphertext()->swap(
               *record.mutable_device_key_ciphertext());
         });
       }},
      {"corrupted=false",
       [&] {
         EditRecord([](Record& record) { record.mutable_device_key_ciphertext()->back() ^= 1; });
       }},
  };
  run_->Ensure();
  for (const auto& [diagnosis, lose] : losses) {
    const OVDeviceID lost_id = gctx().GetOVDeviceID();
    lose();
    const auto outcome = Restart().Ensure();
    EXPECT_EQ(outcome.result, NEW_KEY_CREATED) << diagnosis;
    EXPECT_THAT(to_string(outcome.diagnostics), HasSubstr(diagnosis));
    EXPECT_NE(gctx().GetOVDeviceID(), lost_id);
    EXPECT_EQ(Stored().device_id(), gctx().GetOVDeviceID().str());
  }
}

TEST_F(Phase2PosterTest, AFailureThatMayPassCostsNoKey) {
  run_->Ensure();
  const std::string key = Key();
  const auto before = machine_.secrets.entries();
  Restart();

  server_.FailNext("kwk", ApiError::Denied("token expired"));
  EXPECT_THROW(run_->Ensure(), HTTPResponseException);
  server_.AnswerNext("kwk", {});
  EXPECT_THAT([&] { run_->Ensure(); }, ThrowsError(ErrorCode::kTransient, "empty kwk"));
  server_.AnswerNext("kwk", HttpAnswer::Unreachable(), KeyServer::kForever);
  EXPECT_THROW(run_->Ensure(), CurlError);
  server_.Behave();
  machine_.secrets.unreachable = machine_.dedicated_secrets.unreachable = true;
  EXPECT_THROW(run_->Ensure(), InternalError);
  machine_.secrets.unreachable = machine_.dedicated_secrets.unreachable = false;

  EXPECT_EQ(machine_.secrets.entries(), before);
  run_->Ensure();
  EXPECT_EQ(Key(), key);
}

// The application was reinstalled, and only the dedicated store has the key; at the next start,
// that store cannot be read for a while.
TEST_F(Phase2PosterTest, ADedicatedStoreThatCannotBeReadCostsNoKey) {
  run_->Ensure();
  const std::string key = Key();
  const OVDeviceID id = gctx().GetOVDeviceID();
  const auto dedicated = machine_.dedicated_secrets.entries();
  machine_.secrets.set_entries({});
  Restart();

  machine_.dedicated_secrets.reads_fail = true;
  EXPECT_THAT([&] { run_->Ensure(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kSecretStoreAccess));
  machine_.dedicated_secrets.reads_fail = false;
  EXPECT_EQ(machine_.dedicated_secrets.entries(), dedicated);
  EXPECT_EQ(server_.CallCount("deviceKey"), 1);

  EXPECT_EQ(run_->Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id);
  EXPECT_EQ(Key(), key);
}

// The dedicated store answers bytes that are no record of this device, while the main store holds
// the good one.
TEST_F(Phase2PosterTest, ADedicatedStoreThatAnswersGarbageCostsNoKey) {
  run_->Ensure();
  const std::string key = Key();
  const OVDeviceID id = gctx().GetOVDeviceID();
  const auto main_store = machine_.secrets.entries();
  Record elsewhere;
  elsewhere.set_device_id("another device");
  elsewhere.set_device_key_ciphertext("not a box");
  for (const Bytes& planted : {Bytes{0xff, 0xff}, protoSerializeToBytes(elsewhere)}) {
    machine_.dedicated_secrets.set_entries({{uid_.str(), planted}});
    machine_.secrets.reads_fail = true;
    EXPECT_ANY_THROW(Restart().Ensure());
    machine_.secrets.reads_fail = false;
    EXPECT_EQ(machine_.secrets.entries(), main_store);

    EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
    EXPECT_EQ(gctx().GetOVDeviceID(), id);
    EXPECT_EQ(Key(), key);
    EXPECT_EQ(machine_.secrets.entries(), main_store);
    EXPECT_EQ(server_.CallCount("deviceKey"), 1);
  }
  EXPECT_EQ(protoSerializeToBytes(Stored()), main_store.at(name_)) << "the copy that opens is kept";
}

TEST_F(Phase2PosterTest, AStoreThatComesBackEmptyIsAskedAgain) {
  run_->Ensure();
  const std::string key = Key();
  Restart();

  // The record is there, but the first two reads of both stores find nothing.
  const auto main_store = machine_.secrets.entries();
  const auto dedicated_store = machine_.dedicated_secrets.entries();
  machine_.secrets.set_entries({});
  machine_.dedicated_secrets.set_entries({});
  int main_store_calls = 0;
  machine_.secrets.before_call = [&] {
    if (++main_store_calls != 3) return;
    machine_.secrets.set_entries(main_store);
    machine_.dedicated_secrets.set_entries(dedicated_store);
  };
  const auto outcome = run_->Ensure();
  machine_.secrets.before_call = [] {};
  EXPECT_EQ(outcome.result, EXISTING_KEY_LOADED);
  EXPECT_EQ(outcome.diagnostics.retry_count, 2);
  EXPECT_FALSE(outcome.diagnostics.corrupted);
  EXPECT_EQ(Key(), key);
  EXPECT_TRUE(run_->client.app.HasLogged("Fetched device key from secret store after 3 attempts"));
}

TEST_F(Phase2PosterTest, ANewKeyIsBothStoredAndPostedOrNeither) {
  machine_.dedicated_secrets.ignore_writes = true;
  EXPECT_THROW(run_->Ensure(), InternalError);
  EXPECT_EQ(server_.CallCount("deviceKey"), 0);
  machine_.dedicated_secrets.ignore_writes = false;

  server_.FailNext("deviceKey", ApiError::Denied("no"));
  EXPECT_THROW(run_->Ensure(), HTTPResponseException);
  EXPECT_THAT(machine_.secrets.entries(), IsEmpty());
  EXPECT_THAT(machine_.dedicated_secrets.entries(), IsEmpty());
  EXPECT_FALSE(run_->keys.HasDeviceKey());

  machine_.secrets.ignore_writes = true;
  EXPECT_EQ(run_->Ensure().result, NEW_KEY_CREATED) << "one store is enough";
  EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
}

TEST_F(Phase2PosterTest, OnlyTheHolderOfTheKeyDeletesIt) {
  const ContextPtr without_key = run_->Ctx();
  run_->Ensure();
  const ContextPtr other_key = run_->Ctx();
  other_key->SetDeviceKey(DeviceKey::KeyGen(false));
  machine_.dedicated_secrets.ignore_deletes = machine_.dedicated_secrets.ignore_writes = true;
  for (const auto& [ctx, reason] : {std::pair{without_key, "Context has no device key"},
                                    {other_key, "doesn't match Context"},
                                    {run_->Ctx(), "SecretStoreDeleteTask failed"}}) {
    EXPECT_EQ(machine_.secrets.entries().size(), 1);
    EXPECT_THAT([&] { run_->poster->ClearDeviceKeyLocal(ctx, run_->keys); },
                ThrowsError(ErrorCode::kGeneric, ExtCode::kDeviceKeyNotCleared, reason));
    EXPECT_TRUE(run_->keys.HasDeviceKey());
  }

  machine_.dedicated_secrets.ignore_deletes = machine_.dedicated_secrets.ignore_writes = false;
  run_->poster->ClearDeviceKeyLocal(run_->Ctx(), run_->keys);
  EXPECT_FALSE(gctx().HasOVDeviceID());
  EXPECT_EQ(run_->Ensure().result, NEW_KEY_CREATED);
}

TEST_F(Phase2PosterTest, WithoutADedicatedStoreALogoutForgetsTheKey) {
  options_.dedicated_store = false;
  Restart().Ensure();
  const OVDeviceID id = gctx().GetOVDeviceID();
  EXPECT_NO_THROW(run_->poster->ClearDeviceKeyLocal(run_->Ctx(), run_->keys));
  EXPECT_FALSE(run_->keys.HasDeviceKey() || gctx().HasOVDeviceID());
  EXPECT_THAT(machine_.secrets.entries(), IsEmpty());
  EXPECT_EQ(run_->Ensure().result, NEW_KEY_CREATED);
  EXPECT_NE(gctx().GetOVDeviceID(), id);
}

// A delegate grant leaves a rotation of the per-user key owed, and this device revokes a device
// whose revocation the chain does not show yet: each is noted in the secret store too. A logout
// gives the device up, and no later device reads either note: it leaves neither behind.
TEST_F(Phase2PosterTest, ALogoutLeavesNoNoteOfThisDeviceInTheSecretStore) {
  options_.dedicated_store = false;
  Restart().Ensure();
  run_->OpenDatabase();
  const ContextPtr ctx = run_->Ctx();
  OwedPUKRotation(&gctx()).Owe(ctx, 1);
  PendingRevocation(&gctx()).Record(ctx, {OVDeviceID("phone")});
  ASSERT_EQ(machine_.secrets.entries().size(), 3);

  run_->poster->ClearDeviceKeyLocal(ctx, run_->keys);
  std::vector<std::string> left;
  for (const auto& [name, value] : machine_.secrets.entries()) left.push_back(name);
  EXPECT_THAT(left, IsEmpty());
}

TEST_F(Phase2PosterTest, AGuestLeavesTheUsersOwnKeyAlone) {
  run_->Ensure();
  const auto regular = machine_.secrets.entries();

  options_.auth.is_anonymous = true;
  EXPECT_EQ(Restart().Ensure().result, NEW_KEY_CREATED);
  EXPECT_EQ(machine_.secrets.entries().size(), 2);
  run_->poster->ClearDeviceKeyLocal(run_->Ctx(), run_->keys);
  EXPECT_EQ(machine_.secrets.entries(), regular);
  EXPECT_EQ(protoSerializeToBytes(Stored()), regular.at(name_));
}

TEST_F(Phase2PosterTest, InboxCountersKeepTheHighestValueOfEach) {
  run_->Ensure();
  const auto store = [&](uint64_t seen, uint64_t dismissed) {
    client::SecretStoreSigchainInboxState state;
    state.set_max_seqno_seen(seen);
    state.set_max_seqno_dismissed(dismissed);
    run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), state);
    return Stored().sigchain_inbox().max_seqno_seen();
  };
  EXPECT_EQ(store(5, 2), 5);
  EXPECT_EQ(store(4, 2), 5);
  // Saves that come out of order take nothing back.
  EXPECT_EQ(store(4, 3), 5);
  EXPECT_EQ(store(6, 2), 6);
  gctx().setOVDeviceID(OVDeviceID("another device"));
  EXPECT_EQ(store(9, 9), 6);

  EXPECT_EQ(Restart().Ensure().sigchain_inbox_state.value().max_seqno_dismissed(), 3);
}

// Of one first link, the counters go with the link that they had seen last: those of a chain that
// the server forked after it, at the same seqno or further, replace the counters kept whole, so
// that the dismissed count of one chain never hides links of the other.
TEST_F(Phase2PosterTest, InboxCountersGoWithTheLinkThatTheyCountedTo) {
  run_->Ensure();
  struct Counters {
    uint64_t seen;
    uint64_t dismissed;
    std::string link;
    bool operator==(const Counters&) const = default;
  };
  const auto store = [&](const Counters& counters) {
    client::SecretStoreSigchainInboxState state;
    state.set_max_seqno_seen(counters.seen);
    state.set_max_seqno_dismissed(counters.dismissed);
    state.set_root_hash("first");
    if (!counters.link.empty()) state.set_seen_link_hash(counters.link);
    run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), state);
    const auto stored = Stored();
    const auto& kept = stored.sigchain_inbox();
    return Counters{kept.max_seqno_seen(), kept.max_seqno_dismissed(), kept.seen_link_hash()};
  };
  const std::vector<std::pair<Counters, Counters>> saves = {
      {{5, 3, "5"}, {5, 3, "5"}},
      {{5, 5, "5"}, {5, 5, "5"}},
      // Saves that come out of order take nothing back.
      {{5, 2, "5"}, {5, 5, "5"}},
      {{4, 4, "4"}, {5, 5, "5"}},
      {{9, 9, ""}, {5, 5, "5"}},
      // Another link at the seqno, or a higher seen count of a fork: the dismissed count goes too.
      {{5, 1, "5'"}, {5, 1, "5'"}},
      {{7, 2, "7"}, {7, 2, "7"}},
  };
  for (const auto& [saved, kept] : saves) {
    SCOPED_TRACE(testing::Message() << saved.seen << " " << saved.dismissed << " " << saved.link);
    EXPECT_EQ(store(saved), kept);
  }
  const auto restored = Restart().Ensure().sigchain_inbox_state.value();
  EXPECT_EQ(restored.max_seqno_dismissed(), 2u);
  EXPECT_EQ(restored.seen_link_hash(), "7");
}

// Counters of one chain say nothing of another's links: those of a chain started again replace the
// counters kept, however far those had come, and counters that name no chain leave them alone.
TEST_F(Phase2PosterTest, InboxCountersOfAnotherChainReplaceThoseKept) {
  run_->Ensure();
  const auto store = [&](uint64_t seen, const std::string& root) {
    client::SecretStoreSigchainInboxState state;
    state.set_max_seqno_seen(seen);
    state.set_max_seqno_dismissed(seen);
    if (!root.empty()) state.set_root_hash(root);
    run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), state);
    const auto stored = Stored();
    return std::pair{stored.sigchain_inbox().max_seqno_seen(), stored.sigchain_inbox().root_hash()};
  };
  EXPECT_EQ(store(5, ""), std::pair(5ul, std::string()));
  EXPECT_EQ(store(2, "first"), std::pair(2ul, std::string("first")));
  EXPECT_EQ(store(4, "first"), std::pair(4ul, std::string("first")));
  EXPECT_EQ(store(1, "again"), std::pair(1ul, std::string("again")));
  EXPECT_EQ(store(6, ""), std::pair(1ul, std::string("again")));

  const auto restored = Restart().Ensure().sigchain_inbox_state.value();
  EXPECT_EQ(restored.max_seqno_dismissed(), 1u);
  EXPECT_EQ(restored.root_hash(), "again");
}

// Two processes hold the key when both give it up to make one of another kind. The one that gets
// there first makes and posts its new key; the other, giving up the key that it still holds, must
// not take that new one from the stores, where the next sign-in of either process finds it.
TEST_F(Phase2PosterTest, AKeyGivenUpToMakeAnotherLeavesTheKeyThatAnotherProcessMadeInItsPlace) {
  run_->Ensure();
  client::SecretStoreSigchainInboxState counters;
  counters.set_max_seqno_seen(2);
  run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), counters);
  Process other(server_, machine_, options_);
  other.Ensure();
  ASSERT_EQ(other.keys.GetDeviceKey()->PublicSigningKeyHex(), Key());

  other.poster->ClearDeviceKeyForNewKey(other.Ctx(), other.keys);
  ASSERT_EQ(other.Ensure().result, NEW_KEY_CREATED);
  const std::string made = other.keys.GetDeviceKey()->PublicSigningKeyHex();
  const std::string made_id = Stored().device_id();
  ASSERT_EQ(Stored().sigchain_inbox().max_seqno_seen(), 2u);

  run_->poster->ClearDeviceKeyForNewKey(run_->Ctx(), run_->keys);
  EXPECT_EQ(Stored().device_id(), made_id) << "the other process's posted key is gone";
  EXPECT_EQ(run_->Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(Key(), made);
}

// The same, where the other process stores its new key after this one has read the record and
// before it writes the counters in its place.
TEST_F(Phase2PosterTest, AKeyGivenUpToMakeAnotherLeavesAKeyStoredBetweenItsReadAndItsWrite) {
  run_->Ensure();
  client::SecretStoreSigchainInboxState counters;
  counters.set_max_seqno_seen(2);
  run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), counters);
  const Bytes given_up = machine_.secrets.entries().at(name_);
  Process other(server_, machine_, options_);
  other.Ensure();
  other.poster->ClearDeviceKeyForNewKey(other.Ctx(), other.keys);
  ASSERT_EQ(other.Ensure().result, NEW_KEY_CREATED);
  const std::string made = other.keys.GetDeviceKey()->PublicSigningKeyHex();
  const Bytes made_record = machine_.secrets.entries().at(name_);

  // The stores as this process finds them when it begins; the other's key lands after its read.
  Store(given_up);
  int calls = 0;
  machine_.dedicated_secrets.before_call = [&] {
    if (++calls == 2) Store(made_record);
  };
  run_->poster->ClearDeviceKeyForNewKey(run_->Ctx(), run_->keys);
  machine_.dedicated_secrets.before_call = [] {};
  ASSERT_GE(calls, 2);
  EXPECT_EQ(Stored().device_id(), ParseProtoOrThrow<Record>(made_record).device_id())
      << "the other process's posted key is gone";
  EXPECT_EQ(run_->Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(Key(), made);
}

// Two processes find no key-wrapping key for the stored key, and each makes a new one. The one that
// stores its key first keeps it: the other, which read the lost record before, finds the new key in
// the stores once it looks again, and loads it rather than storing its own over it.
TEST_F(Phase2PosterTest, AKeyMadeInPlaceOfALostOneLeavesAKeyThatAnotherProcessStoredMeanwhile) {
  run_->Ensure();
  const Bytes lost = machine_.secrets.entries().at(name_);
  server_.ForgetKeyWrappingKeys(uid_);
  Process other(server_, machine_, options_);
  ASSERT_EQ(other.Ensure().result, NEW_KEY_CREATED);
  const std::string made = other.keys.GetDeviceKey()->PublicSigningKeyHex();
  const Bytes made_record = machine_.secrets.entries().at(name_);

  // This process reads the lost record and asks for its key-wrapping key before the other stores.
  Store(lost);
  const size_t asked = server_.CallCount("kwk");
  int after_answer = 0;
  machine_.dedicated_secrets.before_call = [&] {
    if (server_.CallCount("kwk") > asked && ++after_answer == 2) Store(made_record);
  };
  Process& late = Restart();
  const auto outcome = late.Ensure();
  machine_.dedicated_secrets.before_call = [] {};
  ASSERT_GE(after_answer, 2);
  EXPECT_EQ(Stored().device_id(), ParseProtoOrThrow<Record>(made_record).device_id())
      << "the key that the other process stored and posted is gone";
  EXPECT_EQ(outcome.result, EXISTING_KEY_LOADED);
  EXPECT_EQ(Key(), made);
}

// A provisioned device with a row in its database.
class RotationTest : public Phase2PosterTest {
 protected:
  RotationTest() { SetUpDevice(); }

  Poster::EnsureDeviceKeyResult SetUpDevice() {
    const auto outcome = SignIn();
    // As a host does: it joins a chain that is there, and starts one only if there is none.
    for (const bool allow_root : {false, true}) {
      const auto [user, result] =
          gctx()
              .GetUserActor()
              ->EnsureDeviceIsProvisioned(run_->Ctx(), run_->keys, allow_root, /*report=*/false)
              .GetResultOrRethrow();
      if (result != EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY) break;
    }
    db::Exec(*gctx().GetDBConn(), "CREATE TABLE notes AS SELECT 'kept' AS note");
    old_key_ = Key();
    id_ = gctx().GetOVDeviceID();
    return outcome;
  }

  Poster::EnsureDeviceKeyResult SignIn() {
    const auto outcome = Restart().Ensure();
    EXPECT_FALSE(gctx().HasDBConn() || gctx().HasSigchainInbox() || gctx().HasTailStorage() ||
                 gctx().HasAccountLoader());
    run_->OpenDatabase();
    return outcome;
  }

  // Looks at the cached user, as the next operation would.
  void ExpectKeyInForce(uint32_t rotations) {
    EXPECT_EQ(gctx().GetOVDeviceID(), id_);
    const UserPtr user = gctx().GetUserLoader()->LoadUser(run_->Ctx(), LoadUserArg(uid_));
    EXPECT_EQ(user->GetDeviceSigningKey(id_).value().to_string(),
              run_->keys.GetDeviceKey()->PublicSigningKey().to_string());
    EXPECT_EQ(user->DeviceEntry(id_).previous_keys_size(), rotations);
    EXPECT_TRUE(user->GetLatestPUKWithSeed(false));
  }

  void ExpectRowAfterRestart() {
    const std::string key = Key();
    EXPECT_FALSE(SignIn().diagnostics.partial);
    EXPECT_EQ(Key(), key);
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  }

  // Answers that the key server may give for a moment, or lie with: that it has no key-wrapping
  // key for the device, or one that opens no box of the stored record. Each holds until Behave.
  std::vector<std::pair<std::string, std::function<void()>>> KeyWrappingKeyMisanswers() {
    return {
        {"no key-wrapping key",
         [&] {
           server_.FailNext("kwk",
                            ApiError{404, OrvanedErrorCode::kNotFound, "no key-wrapping key"});
         }},
        {"another key-wrapping key",
         [&] {
           server_.Tamper<orvaned::v1::GetKeyWrappingKeyResponse>(
               "kwk", [](auto& answer) { answer.mutable_kwk()->mutable_key()->back() ^= 1; });
         }},
    };
  }

  // The link reaches the chain, but the device hears of a failure.
  void RotateUnawares() {
    server_.ReplaceNextAnswer(kRotate, ApiError::BadRequest("lost").ToAnswer());
    EXPECT_THROW(run_->Rotate(), HTTPResponseException);
    EXPECT_EQ(Key(), old_key_);
  }

  // What another process of the device stores when it gives up the key and makes and posts
  // another in its place.
  struct MadeElsewhere {
    Bytes record;
    std::string key;
    std::string device_id;
  };
  MadeElsewhere MakeKeyInAnotherProcess() {
    Process other(server_, machine_, options_);
    other.Ensure();
    other.poster->ClearDeviceKeyForNewKey(other.Ctx(), other.keys);
    EXPECT_EQ(other.Ensure().result, NEW_KEY_CREATED);
    MadeElsewhere made{.record = machine_.secrets.entries().at(name_),
                       .key = other.keys.GetDeviceKey()->PublicSigningKeyHex(),
                       .device_id = Stored().device_id()};
    EXPECT_NE(made.device_id, id_.str());
    return made;
  }

  // That key is still stored, and the next start loads it.
  void ExpectKeptStored(const MadeElsewhere& made) {
    EXPECT_EQ(Stored().device_id(), made.device_id)
        << "the key that the other process posted is gone";
    EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
    EXPECT_EQ(Key(), made.key);
  }

  std::string old_key_;
  OVDeviceID id_;
};

// After a rotation that seemed to fail, the file is under the key before, whose box only the
// record keeps: one start without the data folder, or in memory, must leave that box where it is.
TEST_F(RotationTest, AStartWithoutTheDataFolderKeepsTheBoxOfTheFilesKey) {
  const std::filesystem::path folder = machine_.data_dir.path();
  const std::filesystem::path moved = folder.string() + ".moved";
  const std::pair<std::string, std::function<void()>> starts[] = {
      {"the folder is missing",
       [&] {
         std::filesystem::rename(folder, moved);
         EXPECT_THAT([&] { run_->OpenDatabase(); },
                     ThrowsError(ErrorCode::kGeneric, ExtCode::kDataFolderUnusable));
         std::filesystem::rename(moved, folder);
       }},
      {"no folder is named", [&] { run_->OpenDatabase(""); }},
  };
  uint32_t rotations = 0;
  for (const auto& [start, run] : starts) {
    SCOPED_TRACE(start);
    RotateUnawares();
    EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
    run();
    EXPECT_TRUE(Stored().has_previous_device_key_ciphertext());

    SignIn();
    EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
    EXPECT_FALSE(Stored().has_previous_device_key_ciphertext());
    ExpectKeyInForce(++rotations);
    old_key_ = Key();
  }
}

// Rotations in a session in memory cannot re-key the file in the data folder, which stays under the
// key that it had when the session began.
TEST_F(RotationTest, RotationsInASessionInMemoryKeepTheFileInTheFolder) {
  for (const int rotations : {1, 2}) {
    SCOPED_TRACE(rotations);
    Restart().Ensure();
    run_->OpenDatabase("");
    for (int i = 0; i < rotations; ++i) run_->Rotate();
    const std::string rotated = Key();
    EXPECT_NE(rotated, old_key_);

    SignIn();
    EXPECT_EQ(Key(), rotated);
    EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
    EXPECT_FALSE(Stored().has_next_device_key_ciphertext() ||
                 Stored().has_previous_device_key_ciphertext());
    ExpectRowAfterRestart();
    old_key_ = Key();
  }
}

// In a session in memory one rotation gets through and the next is refused, so the file in the data
// folder is still under the key from before the first. The next sign-in with the folder comes at
// once, or after another link has taken the refused rotation's place on the chain: one that a
// sign-in in memory finds, or a rotation of that same session that gets through.
enum class AfterTheRefusal { kNothing, kAnotherLink, kASignInInMemory, kARotation };

class RefusedRotationInMemoryTest : public RotationTest,
                                    public ::testing::WithParamInterface<AfterTheRefusal> {};

TEST_P(RefusedRotationInMemoryTest, KeepsTheFileInTheFolder) {
  using enum AfterTheRefusal;
  const auto add_link = [&] { server_.SetEmail(uid_, "alice@elsewhere.example"); };
  const auto expect_file_kept = [&] {
    EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  };
  Restart().Ensure();
  run_->OpenDatabase("");
  run_->Rotate();
  server_.FailNext(kRotate, ApiError::BadRequest("no"));
  EXPECT_THROW(run_->Rotate(), HTTPResponseException);
  switch (GetParam()) {
    case kNothing:
      break;
    case kAnotherLink:
      add_link();
      break;
    case kASignInInMemory:
      add_link();
      Restart().Ensure();
      run_->OpenDatabase("");
      break;
    case kARotation:
      run_->Rotate();
      break;
  }
  const std::string in_force = Key();

  SignIn();
  EXPECT_EQ(Key(), in_force);
  expect_file_kept();
  EXPECT_EQ(Stored().has_next_device_key_ciphertext(), GetParam() == kNothing);
  if (GetParam() == kNothing) {
    add_link();
    SignIn();
    expect_file_kept();
  }
  EXPECT_FALSE(Stored().has_next_device_key_ciphertext() ||
               Stored().has_previous_device_key_ciphertext());
  ExpectKeyInForce(GetParam() == kARotation ? 2 : 1);
  ExpectRowAfterRestart();
}

std::string NameOf(const ::testing::TestParamInfo<AfterTheRefusal>& info) {
  constexpr const char* kNames[] = {"AtOnce", "AfterAnotherLink", "AfterASignInInMemory",
                                    "AfterARotation"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrAfterAnotherLink, RefusedRotationInMemoryTest,
                         ::testing::Values(AfterTheRefusal::kNothing, AfterTheRefusal::kAnotherLink,
                                           AfterTheRefusal::kASignInInMemory,
                                           AfterTheRefusal::kARotation),
                         NameOf);

// In a session in memory, after a rotation that went through, the key server answers for a moment
// that it has no key-wrapping key for the device, or hands out one that does not open the box of
// the key that the file in the data folder is under: the next rotation is refused before it stores
// or posts anything, and the next sign-in with the folder opens the file.
TEST_F(RotationTest, ARotationInMemoryThatCannotOpenTheKeyOfTheFileIsRefused) {
  for (const auto& [answer, misbehave] : KeyWrappingKeyMisanswers()) {
    SCOPED_TRACE(answer);
    Restart().Ensure();
    run_->OpenDatabase("");
    run_->Rotate();
    const std::string in_force = Key();
    const Bytes stored = machine_.secrets.entries().at(name_);
    const size_t posted = server_.CallCount(kRotate);
    misbehave();
    EXPECT_THAT([&] { run_->Rotate(); }, ThrowsError(ErrorCode::kTransient, ExtCode::kDatabase));
    server_.Behave();
    EXPECT_EQ(machine_.secrets.entries().at(name_), stored);
    EXPECT_EQ(machine_.dedicated_secrets.entries().at(uid_.str()), stored);
    EXPECT_EQ(server_.CallCount(kRotate), posted);
    EXPECT_EQ(Key(), in_force);

    SignIn();
    EXPECT_EQ(Key(), in_force);
    EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
    EXPECT_FALSE(Stored().has_previous_device_key_ciphertext());
    ExpectRowAfterRestart();
  }
}

// Another process rotates the key after this one has read the record to save its inbox counters,
// and before it writes them back.
TEST_F(RotationTest, InboxCountersSavedAroundAnotherProcesssRotationKeepItsKey) {
  Process other(server_, machine_, options_);
  other.Ensure();
  other.OpenDatabase();
  bool rotated = false;
  int calls = 0;
  machine_.dedicated_secrets.before_call = [&] {
    // The first is the save's read.
    if (++calls != 2 || rotated) return;
    rotated = true;
    other.Rotate();
  };
  // Counters of the chain that the device's inbox counts, as every process of the device saves.
  other.client.gctx.GetUserLoader()->LoadUser(other.Ctx(), LoadUserArg(uid_).SetForceLatest());
  client::SecretStoreSigchainInboxState state =
      other.client.gctx.GetSigchainInbox()->SerializeForSecretStore(other.Ctx());
  ASSERT_FALSE(state.root_hash().empty());
  state.set_max_seqno_seen(9);
  run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), state);
  machine_.dedicated_secrets.before_call = [] {};
  ASSERT_TRUE(rotated);
  const std::string rotated_key = other.keys.GetDeviceKey()->PublicSigningKeyHex();
  EXPECT_NE(rotated_key, old_key_);

  EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_EQ(Key(), rotated_key);
  EXPECT_EQ(Stored().sigchain_inbox().max_seqno_seen(), 9);
}

// The dedicated store still holds the record from before a rotation, which no longer opens: the
// rotation was made by another process on the machine whose host hands over no dedicated store, or
// at a start without it, after which the store refused the copy that the next start gave it.
TEST_F(RotationTest, InboxCountersSavedAfterARotationThatTheDedicatedStoreMissedKeepItsKey) {
  ClientOptions without_dedicated = options_;
  without_dedicated.dedicated_store = false;
  const std::pair<std::string, std::function<std::string()>> misses[] = {
      {"another process",
       [&] {
         Process other(server_, machine_, without_dedicated);
         other.Ensure();
         other.OpenDatabase();
         other.Rotate();
         return other.keys.GetDeviceKey()->PublicSigningKeyHex();
       }},
      {"a start without the store",
       [&] {
         std::swap(options_, without_dedicated);
         SignIn();
         run_->Rotate();
         const std::string rotated = Key();
         std::swap(options_, without_dedicated);
         machine_.dedicated_secrets.ignore_writes = true;
         SignIn();
         machine_.dedicated_secrets.ignore_writes = false;
         return rotated;
       }},
  };
  for (const auto& [miss, rotate] : misses) {
    SCOPED_TRACE(miss);
    const std::string rotated_key = rotate();
    ASSERT_NE(rotated_key, old_key_);

    client::SecretStoreSigchainInboxState state;
    state.set_max_seqno_seen(9);
    run_->poster->StoreSecretStoreSigchainInboxState(run_->Ctx(), state);

    const auto outcome = SignIn();
    EXPECT_EQ(outcome.result, EXISTING_KEY_LOADED) << to_string(outcome.diagnostics);
    EXPECT_EQ(gctx().GetOVDeviceID(), id_);
    EXPECT_EQ(Key(), rotated_key);
    if (HasFailure()) {
      // Start the next case from a device of its own.
      machine_.secrets.set_entries({});
      machine_.dedicated_secrets.set_entries({});
      std::filesystem::remove_all(machine_.data_dir.path());
      std::filesystem::create_directory(machine_.data_dir.path());
      SetUpDevice();
    }
    old_key_ = Key();
  }
}

TEST_F(RotationTest, TwoInARowKeepTheDeviceAndItsDatabase) {
  const ContextPtr ctx = run_->Ctx();
  for (const uint32_t rotations : {1, 2}) {
    run_->poster->RotateDeviceKey(ctx, run_->keys);
    ExpectKeyInForce(rotations);
  }
  EXPECT_TRUE(Stored().has_sigchain_inbox());

  run_->keys.SetDeviceKey(nullptr);
  run_->Ensure();
  ExpectKeyInForce(2);
  ExpectRowAfterRestart();
}

TEST_F(RotationTest, TheGenerationComesFromTheServerEvenIfTheCachedUserIsBehind) {
  // The load that follows the link fails.
  server_.BeforeCall(kRotate, [&](const ApiCall&) {
    server_.FailNext("sigchainBatch", ApiError::BadRequest("busy"), KeyServer::kForever);
  });
  run_->Rotate();
  EXPECT_TRUE(run_->client.app.HasLogged("failed to load the user after rotation"));
  server_.Behave();

  old_key_ = Key();
  RotateUnawares();
  SignIn();
  ExpectKeyInForce(2);
}

TEST_F(RotationTest, NothingIsPostedUnlessBothKeysAreStored) {
  machine_.dedicated_secrets.ignore_writes = true;
  EXPECT_THROW(run_->Rotate(), InternalError);
  machine_.dedicated_secrets.ignore_writes = false;

  gctx().setOVDeviceID(OVDeviceID("another device"));
  EXPECT_THAT([&] { run_->Rotate(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kDeviceIdMismatch));
  Store({});
  EXPECT_THAT([&] { run_->Rotate(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kNoDeviceKeyToRotate));
  EXPECT_EQ(server_.CallCount(kRotate), 0);
}

TEST_F(RotationTest, ARefusedLinkLeavesTheOldKeyAfterARestart) {
  server_.FailNext(kRotate, ApiError::BadRequest("no"));
  EXPECT_THROW(run_->Rotate(), HTTPResponseException);
  EXPECT_TRUE(Stored().has_next_device_key_ciphertext());

  EXPECT_TRUE(SignIn().diagnostics.partial);
  EXPECT_EQ(Key(), old_key_);
  ExpectKeyInForce(0);
  // Until another link takes the rotation's place, the chain may yet show it.
  EXPECT_TRUE(Stored().has_next_device_key_ciphertext());
  ASSERT_FALSE(gctx().GetUserActor()->RotatePUK(run_->Ctx(), {}).IsError());
  EXPECT_TRUE(SignIn().diagnostics.partial);
  EXPECT_FALSE(Stored().has_next_device_key_ciphertext());
  ExpectRowAfterRestart();
}

TEST_F(RotationTest, ALinkThatGotThroughLeavesTheNewKeyAfterARestart) {
  RotateUnawares();
  // There is no user loader yet with which to load an escrow administrator.
  const UserID admin("hv-vuid:acme");
  server_.AddUser({.uid = admin, .account_id = "acme"});
  server_.Provision(admin, ChainDevice("Console"));
  server_.SetEscrowAdmin("acme", admin);

  server_.FailNext("sigchainBatch", ApiError::BadRequest("busy"));
  EXPECT_THROW(Restart().Ensure(), HTTPResponseException);
  EXPECT_FALSE(gctx().HasDBConn() || gctx().HasOVDeviceID());

  EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_NE(Key(), old_key_);
  // The database is still under the old key, which the record keeps until it is re-keyed.
  EXPECT_TRUE(Stored().has_next_device_key_ciphertext());
  run_->OpenDatabase();
  EXPECT_FALSE(Stored().has_next_device_key_ciphertext() || Stored().has_device_generation() ||
               Stored().has_previous_device_key_ciphertext());
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  ExpectRowAfterRestart();
}

// The link of a rotation got through, and a sign-in settles the record on the new key as it opens
// the database. Since it read the record, another process of the device has given the key up, and
// made and posted another in its place: that key stays, and the next start loads it.
TEST_F(RotationTest, ASettleAtSignInLeavesAKeyThatAnotherProcessMadeSinceItsRead) {
  RotateUnawares();
  Process& late = Restart();
  ASSERT_EQ(late.Ensure().result, EXISTING_KEY_LOADED);
  ASSERT_TRUE(Stored().has_next_device_key_ciphertext());
  const MadeElsewhere made = MakeKeyInAnotherProcess();
  late.OpenDatabase();
  ExpectKeptStored(made);
}

// The same at the end of a rotation: the other process stores its key after the link got through,
// before this one writes the settled record.
TEST_F(RotationTest, TheEndOfARotationLeavesAKeyThatAnotherProcessStoredWhileItsLinkWasOnItsWay) {
  const Bytes before = machine_.secrets.entries().at(name_);
  const MadeElsewhere made = MakeKeyInAnotherProcess();

  // This process read the record before the other gave it up.
  Store(before);
  const size_t rotations = server_.CallCount(kRotate);
  bool stored = false;
  machine_.dedicated_secrets.before_call = [&] {
    if (stored || server_.CallCount(kRotate) == rotations) return;
    stored = true;
    Store(made.record);
  };
  run_->Rotate();
  machine_.dedicated_secrets.before_call = [] {};
  ASSERT_TRUE(stored);
  ExpectKeptStored(made);
}

// And at its start: the other process stores its key after this one read the record to rotate it,
// before it stores both keys of the rotation.
TEST_F(RotationTest, ARotationLeavesAKeyThatAnotherProcessStoredSinceItsRead) {
  const Bytes before = machine_.secrets.entries().at(name_);
  const MadeElsewhere made = MakeKeyInAnotherProcess();

  Store(before);
  const size_t rotations = server_.CallCount(kRotate);
  bool stored = false;
  // The first call to the server comes after the read.
  server_.BeforeCall("", [&](const ApiCall&) {
    if (!std::exchange(stored, true)) Store(made.record);
  });
  EXPECT_ANY_THROW(run_->Rotate());
  server_.Behave();
  ASSERT_TRUE(stored);
  EXPECT_EQ(server_.CallCount(kRotate), rotations) << "a rotation of a key given up was posted";
  ExpectKeptStored(made);
}

// The server takes the link, answers with an error, and then shows the chain without it: with the
// key-wrapping key that came with the rotation, or with the old one as well.
TEST_F(RotationTest, AWithheldLinkCostsNoKey) {
  for (const bool old_kwk_too : {false, true}) {
    SCOPED_TRACE(old_kwk_too ? "old kwk" : "new kwk");
    const KeyServer::Snapshot before = server_.Save();
    const uint64_t seqno = server_.Seqno(uid_);
    RotateUnawares();
    const KeyServer::Snapshot after = server_.Save();
    if (old_kwk_too) {
      server_.Restore(before);
    } else {
      server_.RollBack(ChainType::USER, uid_.str(), seqno);
    }

    EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
    EXPECT_EQ(gctx().GetOVDeviceID(), id_);
    EXPECT_EQ(Key() == old_key_, old_kwk_too);
    EXPECT_TRUE(Stored().has_next_device_key_ciphertext()) << "both keys are kept";
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));

    server_.Restore(after);
    SignIn();
    EXPECT_NE(Key(), old_key_);
    ExpectKeyInForce(old_kwk_too ? 2 : 1);
    EXPECT_FALSE(Stored().has_next_device_key_ciphertext());
    ExpectRowAfterRestart();
    old_key_ = Key();
  }
}

// The server takes the link and withholds it, hands out the key-wrapping key that came with the
// rotation, and then goes back on it: to the old key-wrapping key, or to another link in the
// rotation's place as well.
TEST_F(RotationTest, AServerThatGoesBackOnAWithheldLinkCostsNoDatabase) {
  for (const bool other_link : {false, true}) {
    SCOPED_TRACE(other_link ? "another link" : "old kwk");
    const KeyServer::Snapshot before = server_.Save();
    RotateUnawares();
    server_.RollBack(ChainType::USER, uid_.str(), server_.Seqno(uid_) - 1);
    SignIn();
    EXPECT_NE(Key(), old_key_);
    db::Exec(*gctx().GetDBConn(), "INSERT INTO notes VALUES('withheld')");

    server_.Restore(before);
    if (other_link) server_.SetEmail(uid_, "alice@elsewhere.example");
    EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
    EXPECT_EQ(gctx().GetOVDeviceID(), id_);
    EXPECT_EQ(Key(), old_key_);
    EXPECT_EQ(Stored().has_next_device_key_ciphertext(), !other_link);
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT 1 FROM notes WHERE note='withheld'"));
  }
  ExpectRowAfterRestart();
}

// A rotation that follows while the server holds the first one's key, but withholds its link.
TEST_F(RotationTest, ARotationDuringAWithheldLinkBringsTheDatabaseAlong) {
  RotateUnawares();
  server_.RollBack(ChainType::USER, uid_.str(), server_.Seqno(uid_) - 1);
  SignIn();
  const std::string withheld_key = Key();
  // Refused: the chain does not show the first rotation's link yet.
  EXPECT_ANY_THROW(run_->Rotate());
  EXPECT_EQ(Key(), withheld_key);

  SignIn();
  EXPECT_EQ(Key(), withheld_key);
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
}

// While the server withholds a rotation's link, the device key looks old on the chain, so the next
// rotation comes due at once; it waits until the chain shows the link.
TEST_F(RotationTest, ARotationDuringAWithheldLinkWaitsForTheChain) {
  RotateUnawares();
  const KeyServer::Snapshot after = server_.Save();
  server_.RollBack(ChainType::USER, uid_.str(), server_.Seqno(uid_) - 1);
  SignIn();
  const std::string withheld_key = Key();
  server_.FailNext(kRotate, ApiError::BadRequest("refused"));
  EXPECT_ANY_THROW(run_->Rotate());
  EXPECT_TRUE(Stored().has_next_device_key_ciphertext());
  server_.Behave();

  server_.Restore(after);
  EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_EQ(Key(), withheld_key);
  EXPECT_FALSE(Stored().has_next_device_key_ciphertext());
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  ExpectRowAfterRestart();
  run_->Rotate();
  EXPECT_NE(Key(), withheld_key);
}

// The main store missed the rotation's writes; one store is enough for it. At the next sign-in the
// dedicated store cannot be read: the main store's record is older, and its box does not open.
TEST_F(RotationTest, AStaleMainStoreIsNotCopiedOverTheDedicatedOne) {
  machine_.secrets.ignore_writes = true;
  run_->Rotate();
  machine_.secrets.ignore_writes = false;
  const std::string new_key = Key();
  const auto dedicated = machine_.dedicated_secrets.entries();
  ASSERT_NE(machine_.secrets.entries().at(name_), dedicated.at(uid_.str()));

  machine_.dedicated_secrets.reads_fail = true;
  EXPECT_THAT([&] { Restart().Ensure(); },
              ThrowsError(ErrorCode::kGeneric, ExtCode::kSecretStoreAccess));
  machine_.dedicated_secrets.reads_fail = false;
  EXPECT_EQ(machine_.dedicated_secrets.entries(), dedicated);

  EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(Key(), new_key);
  ExpectKeyInForce(1);
  ExpectRowAfterRestart();
}

// The server takes the link but has the device believe otherwise, and then withholds it while it
// hands out the key-wrapping key that came with it. Later it goes back on the link altogether.
TEST_F(RotationTest, AWithheldRotationIsNotCompletedInTheSameSession) {
  const auto withhold = [&] {
    server_.RollBack(ChainType::USER, uid_.str(), server_.Seqno(uid_) - 1);
  };
  const std::pair<const char*, std::function<void()>> ways[] = {
      {"a rotation is asked for again",
       [&] {
         RotateUnawares();
         withhold();
         EXPECT_ANY_THROW(run_->Rotate());
       }},
      {"the answer is lost and the retry refused",
       [&] {
         run_->client.app.web.Inject(WebLink::Fault::kLoseAnswer, kRotate);
         bool retried = false;
         server_.BeforeCall(kRotate, [&](const ApiCall&) {
           if (!std::exchange(retried, true)) return;
           withhold();
           throw ApiError{403, OrvanedErrorCode::kSigchainAccessDenied, "no"};
         });
         EXPECT_ANY_THROW(run_->Rotate());
         EXPECT_TRUE(retried);
         server_.Behave();
       }},
  };
  for (const auto& [way, rotate] : ways) {
    SCOPED_TRACE(way);
    const KeyServer::Snapshot before = server_.Save();
    rotate();
    EXPECT_EQ(Key(), old_key_);
    EXPECT_TRUE(Stored().has_next_device_key_ciphertext()) << "both keys are kept";
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));

    server_.Restore(before);
    EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
    EXPECT_EQ(gctx().GetOVDeviceID(), id_);
    EXPECT_EQ(Key(), old_key_);
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  }
}

TEST_F(RotationTest, ALinkThatGotThroughIsTakenUpByTheNextRotation) {
  RotateUnawares();
  run_->Rotate();
  ExpectKeyInForce(2);
  ExpectRowAfterRestart();
}

TEST_F(RotationTest, ARecordThatFitsNeitherGenerationIsGivenUp) {
  RotateUnawares();
  EditRecord([](Record& record) { record.set_device_generation(7); });
  EXPECT_EQ(SignIn().result, NEW_KEY_CREATED);
}

TEST_F(RotationTest, APostThatIsRefusedForHavingWorkedAlreadyIsRecovered) {
  run_->client.app.web.Inject(WebLink::Fault::kLoseAnswer, kRotate);
  run_->Rotate();
  EXPECT_TRUE(run_->client.app.HasLogged("recovery succeeded"));
  ExpectKeyInForce(1);
  ExpectRowAfterRestart();
}

TEST_F(RotationTest, AFailedRecoveryPutsTheOldKeyAndTheDeviceIdBack) {
  server_.BeforeCall(kRotate, [&](const ApiCall&) {
    server_.FailNext("sigchainBatch", ApiError::BadRequest("busy"));
    throw ApiError{403, OrvanedErrorCode::kSigchainAccessDenied, "no"};
  });
  EXPECT_THROW(run_->Rotate(), SigchainServerError);
  EXPECT_TRUE(run_->client.app.HasLogged("failed to EnsureDeviceKey"));
  ExpectKeyInForce(0);

  server_.Behave();
  run_->Rotate();
  ExpectKeyInForce(1);
}

TEST_F(RotationTest, ARecoveryThatFindsNoKeyMakesNoneOfItsOwn) {
  const std::string old_box = Stored().device_key_ciphertext();
  const size_t posted = server_.CallCount("deviceKey");
  server_.BeforeCall(kRotate, [&](const ApiCall&) {
    server_.FailNext("kwk", ApiError{404, OrvanedErrorCode::kNotFound, "no key-wrapping key"});
    throw ApiError{403, OrvanedErrorCode::kSigchainAccessDenied, "no"};
  });
  EXPECT_THROW(run_->Rotate(), SigchainServerError);
  server_.Behave();
  EXPECT_EQ(server_.CallCount("deviceKey"), posted);
  EXPECT_EQ(Stored().device_key_ciphertext(), old_box);
  EXPECT_EQ(Stored().device_id(), id_.str());
  ExpectKeyInForce(0);
  SignIn();
  EXPECT_EQ(Key(), old_key_);
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
}

// The logout comes while the link is on its way, and the server takes the link or refuses it.
TEST_F(RotationTest, ALogoutDuringARotationWins) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    const size_t posted = server_.CallCount("deviceKey");
    bool logged_out = false;
    server_.BeforeCall(kRotate, [&](const ApiCall&) {
      if (std::exchange(logged_out, true)) return;
      run_->poster->ClearDeviceKeyLocal(run_->Ctx(), run_->keys);
      if (refused) throw ApiError{403, OrvanedErrorCode::kSigchainAccessDenied, "no"};
    });
    EXPECT_ANY_THROW(run_->Rotate());
    server_.Behave();
    EXPECT_FALSE(run_->keys.HasDeviceKey() || gctx().HasOVDeviceID());
    EXPECT_THAT(machine_.secrets.entries(), IsEmpty());
    EXPECT_THAT(machine_.dedicated_secrets.entries(), IsEmpty());
    EXPECT_EQ(server_.CallCount("deviceKey"), posted);
    EXPECT_EQ(SetUpDevice().result, NEW_KEY_CREATED);
  }
}

// The link has reached the host, but not the server, when a logout begins on another thread.
TEST_F(RotationTest, ALinkOnItsWayWhenALogoutBeginsIsCalledOff) {
  WebLink& web = run_->client.app.web;
  web.Inject(WebLink::Fault::kHoldRequest, kRotate);
  std::thread rotation([&] { EXPECT_ANY_THROW(run_->Rotate()); });
  EXPECT_TRUE(web.WaitForHeld(1));
  run_->poster->ClearDeviceKeyLocal(run_->Ctx(), run_->keys);
  web.Release();
  rotation.join();
  EXPECT_EQ(server_.CallCount(kRotate), 0);
  EXPECT_FALSE(run_->keys.HasDeviceKey());
  EXPECT_THAT(machine_.secrets.entries(), IsEmpty());
}

// The first post meets another link at its seqno; the retry gets through, but its answer is lost,
// and the chain then shows the other link without the rotation's.
TEST_F(RotationTest, ARetryAfterAConflictIsWaitedForAtItsOwnSeqno) {
  const uint64_t seqno = server_.Seqno(uid_);
  bool conflicted = false;
  server_.BeforeCall(kRotate, [&](const ApiCall&) {
    if (std::exchange(conflicted, true)) return;
    server_.SetEmail(uid_, "alice@elsewhere.example");
    server_.ReplaceNextAnswer(kRotate, ApiError::BadRequest("lost").ToAnswer());
  });
  EXPECT_THROW(run_->Rotate(), HTTPResponseException);
  server_.Behave();
  ASSERT_EQ(server_.Seqno(uid_), seqno + 2);
  EXPECT_EQ(Stored().rotation_seqno(), seqno + 2);

  server_.RollBack(ChainType::USER, uid_.str(), seqno + 1);
  EXPECT_EQ(SignIn().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_NE(Key(), old_key_);
  EXPECT_TRUE(Stored().has_next_device_key_ciphertext());
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
}

TEST_F(RotationTest, ADatabaseThatCannotBeRekeyedStaysWholeAndTheKeyStillChanges) {
  db::Conn other(getDBFilepath(machine_.data_dir.path(), uid_, id_, false).c_str(),
                 DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
  const auto exec = [&other](const char* sql) { db::Exec(other, sql); };
  server_.BeforeCall(kRotate, [&](const ApiCall&) { exec("BEGIN IMMEDIATE"); });
  gctx().GetDBConn()->setGuardedSlot({});
  run_->Rotate();
  exec("ROLLBACK");

  db::Exec(*gctx().GetDBConn(), "INSERT INTO notes VALUES('later')");
  EXPECT_NO_THROW(db::QueryRow(other, "SELECT 1 FROM notes WHERE note='later'"));

  const std::string new_key = Key();
  EXPECT_TRUE(SignIn().diagnostics.partial);
  EXPECT_EQ(Key(), new_key);
  ExpectKeyInForce(1);
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT 1 FROM notes WHERE note='later'"));
  EXPECT_FALSE(Stored().has_next_device_key_ciphertext() ||
               Stored().has_previous_device_key_ciphertext());
  ExpectRowAfterRestart();
}

// The rotation that follows a failed re-key is cut short: the stores must still hold a box of the
// key that the file is under.
TEST_F(RotationTest, ARotationAfterAFailedRekeyKeepsTheFilesKey) {
  {
    db::Conn other(getDBFilepath(machine_.data_dir.path(), uid_, id_, false).c_str(),
                   DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
    server_.BeforeCall(kRotate, [&](const ApiCall&) { db::Exec(other, "BEGIN IMMEDIATE"); });
    gctx().GetDBConn()->setGuardedSlot({});
    run_->Rotate();
    db::Exec(other, "ROLLBACK");
    server_.Behave();
  }
  gctx().GetDBConn()->setGuardedSlot(db::Conn::kDefaultBusyTimeout);
  const std::string rotated_key = Key();

  server_.FailNext(kRotate, ApiError::BadRequest("no"));
  EXPECT_THROW(run_->Rotate(), HTTPResponseException);
  EXPECT_EQ(Key(), rotated_key);

  SignIn();
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_EQ(Key(), rotated_key);
  EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
}

// A second process on the same folder has loaded the key when the first rotates it and re-keys the
// file; only then does the second open the database.
TEST_F(RotationTest, AProcessWithAKeyFromBeforeARotationLeavesTheFileAlone) {
  Process other(server_, machine_, options_);
  other.Ensure();
  EXPECT_EQ(other.keys.GetDeviceKey()->PublicSigningKeyHex(), old_key_);
  run_->Rotate();
  const std::string new_key = Key();
  db::Exec(*gctx().GetDBConn(), "INSERT INTO notes VALUES('rotated')");

  EXPECT_THAT([&] { other.OpenDatabase(); }, ThrowsError(ErrorCode::kTransient));
  EXPECT_FALSE(other.client.app.HasLogged("the database opens under no device key"));
  EXPECT_FALSE(other.keys.HasDeviceKey()) << "the next sign-in loads the key afresh";
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT 1 FROM notes WHERE note='rotated'"));

  EXPECT_EQ(other.Ensure().result, EXISTING_KEY_LOADED);
  other.OpenDatabase();
  EXPECT_EQ(other.keys.GetDeviceKey()->PublicSigningKeyHex(), new_key);
  EXPECT_NO_THROW(
      db::QueryRow(*other.client.gctx.GetDBConn(), "SELECT 1 FROM notes WHERE note='rotated'"));
}

// As above, while the key server misanswers for the key-wrapping key: the second process cannot
// open the stored record to find the key of the file, and keeps the file for the next sign-in.
TEST_F(RotationTest, AProcessThatCannotOpenTheStoredRecordLeavesTheFileAlone) {
  Process other(server_, machine_, options_);
  other.Ensure();
  run_->Rotate();
  db::Exec(*gctx().GetDBConn(), "INSERT INTO notes VALUES('rotated')");
  const auto path = getDBFilepath(machine_.data_dir.path(), uid_, id_, false);
  for (const auto& [answer, misbehave] : KeyWrappingKeyMisanswers()) {
    SCOPED_TRACE(answer);
    misbehave();
    EXPECT_THAT([&] { other.OpenDatabase(); },
                ThrowsError(ErrorCode::kTransient, ExtCode::kDatabase));
    server_.Behave();
    EXPECT_FALSE(other.client.app.HasLogged("the database opens under no device key"));
    EXPECT_TRUE(other.keys.HasDeviceKey());
    // The first process's connection would still read a file that has been deleted.
    db::Conn reopened(path.c_str(), DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
    EXPECT_NO_THROW(db::QueryRow(reopened, "SELECT 1 FROM notes WHERE note='rotated'"));
  }
  EXPECT_THAT([&] { other.OpenDatabase(); }, ThrowsError(ErrorCode::kTransient));
  EXPECT_FALSE(other.keys.HasDeviceKey());
  EXPECT_EQ(other.Ensure().result, EXISTING_KEY_LOADED);
  other.OpenDatabase();
  EXPECT_EQ(other.keys.GetDeviceKey()->PublicSigningKeyHex(), Key());
  EXPECT_NO_THROW(
      db::QueryRow(*other.client.gctx.GetDBConn(), "SELECT 1 FROM notes WHERE note='rotated'"));
}

// The second process reads the record just before the first rotates, and asks for the KWK just
// after: the box that it read no longer opens, but the key is not lost.
TEST_F(RotationTest, AProcessThatReadTheRecordBeforeARotationKeepsTheDevice) {
  const auto main_before = machine_.secrets.entries();
  const auto dedicated_before = machine_.dedicated_secrets.entries();
  run_->Rotate();
  const auto main_after = machine_.secrets.entries();
  const auto dedicated_after = machine_.dedicated_secrets.entries();
  // Its first read meets the stores as they were before the rotation.
  int calls = 0;
  const auto interleave = [&] {
    if (++calls == 1) {
      machine_.secrets.set_entries(main_before);
      machine_.dedicated_secrets.set_entries(dedicated_before);
    } else if (calls == 2) {
      machine_.secrets.set_entries(main_after);
      machine_.dedicated_secrets.set_entries(dedicated_after);
    }
  };
  machine_.secrets.before_call = interleave;
  machine_.dedicated_secrets.before_call = interleave;

  Process other(server_, machine_, options_);
  EXPECT_NO_THROW(other.Ensure());
  machine_.secrets.before_call = machine_.dedicated_secrets.before_call = [] {};
  ASSERT_GE(calls, 2);
  EXPECT_EQ(server_.CallCount("deviceKey"), 1) << "no new device";
  EXPECT_EQ(Stored().device_id(), id_.str());
  if (other.keys.HasDeviceKey()) {
    EXPECT_EQ(other.keys.GetDeviceKey()->PublicSigningKeyHex(), Key());
  }
  EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
}

// As above, but the second process first looks at the file while the first holds it to re-key it,
// and opens it only once the first has let it go.
TEST_F(RotationTest, AProcessThatMeetsTheRekeyUnderWayLeavesTheFileAlone) {
  Process other(server_, machine_, options_);
  other.Ensure();
  run_->Rotate();
  db::Exec(*gctx().GetDBConn(), "INSERT INTO notes VALUES('rotated')");
  const auto path = getDBFilepath(machine_.data_dir.path(), uid_, id_, false);
  db::Conn rekeying(path.c_str(), DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
  db::Exec(rekeying, "BEGIN EXCLUSIVE");
  struct LetGo : Onlooker {
    explicit LetGo(db::Conn& conn) : conn(conn) {}
    void OnLogLine(const std::string& line) override {
      if (line.find("could not read the database") != std::string::npos && !done) {
        done = true;
        db::Exec(conn, "ROLLBACK");
      }
    }
    void OnTelemetryEvent(const std::string&) override {}
    void OnAccessTokenIssued(const std::string&) override {}
    void OnFolder(const std::filesystem::path&) override {}
    db::Conn& conn;
    bool done = false;
  } let_go(rekeying);

  EXPECT_THAT([&] { other.OpenDatabase(); }, ThrowsError(ErrorCode::kTransient));
  ASSERT_TRUE(let_go.done);
  EXPECT_FALSE(other.client.app.HasLogged("removing database"));
  // The first process's connection would still read a file that has been deleted.
  db::Conn reopened(path.c_str(), DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
  EXPECT_NO_THROW(db::QueryRow(reopened, "SELECT 1 FROM notes WHERE note='rotated'"));
}

// Runs `before` once, when a database file at `path` is opened for the `nth` time while it lives.
class BeforeNthOpen {
 public:
  BeforeNthOpen(std::filesystem::path path, int nth, std::function<void()> before)
      : path_(std::move(path)), nth_(nth), before_(std::move(before)) {
    current_ = this;
    original_ = reinterpret_cast<Open>(vfs_->xGetSystemCall(vfs_, "open"));
    vfs_->xSetSystemCall(
        vfs_, "open",
        reinterpret_cast<sqlite3_syscall_ptr>(+[](const char* file, int flags, mode_t mode) -> int {
          current_->seen(file);
          return current_->original_(file, flags, mode);
        }));
  }
  ~BeforeNthOpen() {
    vfs_->xSetSystemCall(vfs_, "open", nullptr);
    current_ = nullptr;
  }
  BeforeNthOpen(const BeforeNthOpen&) = delete;
  BeforeNthOpen& operator=(const BeforeNthOpen&) = delete;

  bool done() const { return done_; }

 private:
  using Open = int (*)(const char*, int, mode_t);
  void seen(const char* file) {
    if (done_ || file != path_.string() || ++opens_ != nth_) return;
    done_ = true;
    before_();
  }

  static inline BeforeNthOpen* current_ = nullptr;
  sqlite3_vfs* const vfs_ = sqlite3_vfs_find(nullptr);
  Open original_ = nullptr;
  const std::filesystem::path path_;
  const int nth_;
  const std::function<void()> before_;
  int opens_ = 0;
  bool done_ = false;
};

// The second process has found the file under its key, and the first rotates and re-keys it just
// before the second opens it.
TEST_F(RotationTest, AProcessWhoseFileIsRekeyedJustBeforeItOpensItLeavesItAlone) {
  Process other(server_, machine_, options_);
  other.Ensure();
  const auto path = getDBFilepath(machine_.data_dir.path(), uid_, id_, false);
  {
    // The first open is the look for the file's key.
    const BeforeNthOpen rotate(path, 2, [&] { run_->Rotate(); });
    EXPECT_THAT([&] { other.OpenDatabase(); }, ThrowsError(ErrorCode::kTransient));
    ASSERT_TRUE(rotate.done());
  }
  EXPECT_NE(Key(), old_key_);
  EXPECT_FALSE(other.client.app.HasLogged("removing database"));
  db::Conn reopened(path.c_str(), DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
  EXPECT_NO_THROW(db::QueryRow(reopened, "SELECT note FROM notes"));
}

// Another process holds the file while no rotation is pending: the sign-in waits for it no longer
// than before, and fails as one that may pass. The next one, on the same entry object, finds the
// file as it was.
TEST_F(RotationTest, ABusyDatabaseFailsTheSignInForTheNextOne) {
  const auto path = getDBFilepath(machine_.data_dir.path(), uid_, id_, false);
  db::Conn other(path.c_str(), DeriveDatabaseKey(*run_->keys.GetDeviceKey()));
  db::Exec(other, "BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  Restart().Ensure();
  EXPECT_THAT([&] { run_->OpenDatabase(); },
              ThrowsError(ErrorCode::kTransient, ExtCode::kDatabase));
  EXPECT_LT(std::chrono::steady_clock::now() - start, db::Conn::kDefaultBusyTimeout * 3 / 2);
  EXPECT_FALSE(gctx().HasDBConn());
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_EQ(Key(), old_key_);
  db::Exec(other, "ROLLBACK");

  EXPECT_EQ(run_->Ensure().result, ALREADY_LOADED);
  run_->OpenDatabase();
  EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
  ExpectRowAfterRestart();
}

TEST_F(RotationTest, ADatabaseThatOpensUnderNoKeyIsMadeAnewAndReported) {
  const auto path = getDBFilepath(machine_.data_dir.path(), uid_, id_, false);
  run_.reset();
  std::filesystem::resize_file(path, 4096);
  {
    std::ofstream overwrite(path, std::ios::binary | std::ios::in);
    overwrite << std::string(4096, 'x');
  }
  SignIn();
  EXPECT_TRUE(run_->client.app.HasLogged("the database opens under no device key"));
  EXPECT_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"), db::Error);
  EXPECT_EQ(gctx().GetOVDeviceID(), id_);
  EXPECT_EQ(Key(), old_key_);
}

// The next sign-in comes after a restart, or on the same entry object.
TEST_F(RotationTest, ADatabaseThatTheSignInFailsToRekeyIsKeptForTheNext) {
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "after a restart" : "on the same entry object");
    RotateUnawares();
    EXPECT_EQ(Restart().Ensure().result, EXISTING_KEY_LOADED);
    EXPECT_NE(Key(), old_key_);
    {
      const NoDatabaseWrites no_writes;
      EXPECT_ANY_THROW(run_->OpenDatabase());
    }
    EXPECT_TRUE(Stored().has_previous_device_key_ciphertext());

    if (restart) {
      SignIn();
    } else {
      EXPECT_EQ(run_->Ensure().result, ALREADY_LOADED);
      run_->OpenDatabase();
    }
    EXPECT_FALSE(run_->client.app.HasLogged("the database opens under no device key"));
    EXPECT_NO_THROW(db::QueryRow(*gctx().GetDBConn(), "SELECT note FROM notes"));
    EXPECT_FALSE(Stored().has_next_device_key_ciphertext() ||
                 Stored().has_previous_device_key_ciphertext());
    ExpectRowAfterRestart();
    old_key_ = Key();
  }
}

}  // namespace
}  // namespace orvane::test
