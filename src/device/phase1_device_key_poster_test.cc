/*
 * Runs the poster against a simulated machine and key server, and tells by the key's public half
 * and the server's call counts where a key came from. Ensure stands for a new entry object in the
 * same process, and EnsureAfterRestart also empties the host's memory, so that the key has to come
 * from the secret store. Between calls, the tests damage a record, fail an answer or move the
 * clock, then check whether the key was kept or replaced.
 */
#include "device/phase1_device_key_poster.h"

#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "orvane/meeting_app.h"
#include "proto/client/secret_store.pb.h"
#include "testing/client/client_fixture.h"
#include "testing/host/pump.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;

class Phase1PosterTest : public ClientFixture {
 protected:
  Phase1PosterTest() { alice_.gctx.setManager(manager_.get()); }
  // Gives Alice's context its own manager back before manager_ is destroyed, as the context was
  // handed a bare pointer to it.
  ~Phase1PosterTest() override { alice_.gctx.setManager(alice_.manager.get()); }

  static ContextPtr Ctx() { return Context::NewWorkerThreadContext(SourceApplication::OV_MEETING); }

  // The key that a new entry object gets.
  std::string Ensure(const ContextPtr& ctx = Ctx()) {
    // With a key in the provider, EnsureDeviceKey would return at once and test nothing.
    keys_.SetDeviceKey(nullptr);
    poster_.EnsureDeviceKey(ctx, keys_, alice_.gctx.GetInitAuthOptions());
    return keys_.GetDeviceKey()->PublicSigningKeyHex();
  }

  std::string EnsureAfterRestart(const ContextPtr& ctx = Ctx()) {
    memory_.set_entries({});
    return Ensure(ctx);
  }

  // Follows the options in force at the time of the call, so a guest session gets another name.
  std::string RecordName() const {
    return getPhase1SecretStoreKeyForDeviceKeyV2(uid_, alice_.gctx.GetInitAuthOptions());
  }

  TestApp<IWexaApp> app_{machine_};
  MemoryStore memory_;
  const std::shared_ptr<Manager> manager_ = std::make_shared<TestManager>(
      std::make_shared<LooperMainThreadRunner>(), &app_, &machine_.secrets, &memory_);
  MemoryStoreDeviceSecretStorageCache cache_{manager_.get()};
  DeviceKeyProvider keys_;
  // Declared last because members are built in order: the poster needs the cache, the cache the
  // manager, and the manager the app and the memory.
  Phase1DeviceKeyPoster poster_{&alice_.gctx, cache_};
};

TEST_F(Phase1PosterTest, AKeyComesFromTheHostsMemoryOrItsStoreForAYear) {
  const std::string key = Ensure();
  EXPECT_THAT(memory_.entries(),
              ElementsAre(Key("dkc_alice_hwid-p1_https://keys.example.com_false_false")));
  EXPECT_EQ(Ensure(), key);
  // No KWK was asked for, so the second key came from memory and not from the box in the store.
  EXPECT_EQ(server_.CallCount("kwk"), 0);

  // The box as another client would open it.
  const auto record =
      ParseProtoOrThrow<client::P1DeviceKeyStorage>(machine_.secrets.entries().at(RecordName()));
  // The labels and the algorithm's number are spelled out here, so that a change to the poster's
  // constants fails the test instead of passing unseen on both sides.
  EXPECT_EQ(SecretKeySeedBase(server_.KeyWrappingKey(uid_, record.device_id()).value())
                .DeriveSecretKey("Orvane-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK", {})
                .DecryptWithBoundKey("Orvane-1-ClientOnly-KDF-SecretStore", {},
                                     record.device_key_ciphertext(), SecretKey::Algorithm{0}),
            ToBytes(keys_.GetDeviceKey()->Serialize()));

  // Both sides of the limit: at exactly 365 days the key is kept, and one nanosecond more replaces
  // it. That makes two posts, the first key's and the second's.
  clock_.Advance(std::chrono::days(365));
  EXPECT_EQ(EnsureAfterRestart(), key);
  clock_.Advance(1ns);
  EXPECT_NE(EnsureAfterRestart(), key);
  EXPECT_EQ(server_.CallCount("deviceKey"), 2);
}

TEST_F(Phase1PosterTest, AKeyThatCannotBeUnlockedIsReplaced) {
  const std::function<void()> losses[] = {
      [&] { server_.ForgetKeyWrappingKeys(uid_); },
      [&] { server_.AnswerNext("kwk", {}); },
      [&] {
        // A lone 0xff is a protobuf tag cut short, so the record does not parse.
        machine_.secrets.set_entries({{RecordName(), {0xff}}});
      },
      [&] {
        auto entries = machine_.secrets.entries();
        // One flipped bit in a box is enough for AES-GCM to refuse it.
        entries.at(RecordName()).at(40) ^= 1;
        machine_.secrets.set_entries(entries);
      },
  };
  std::set<std::string> keys{Ensure()};
  for (const auto& lose : losses) {
    lose();
    // The set holds the keys from before as well, so a return to an older key also fails. Four
    // losses after the first key make five different keys.
    EXPECT_TRUE(keys.insert(EnsureAfterRestart()).second);
  }
}

// The host's memory is not the key's store: an entry there that does not parse is a miss.
TEST_F(Phase1PosterTest, AMemoryEntryThatDoesNotParseIsAMiss) {
  const std::string key = Ensure();
  auto entries = memory_.entries();
  ASSERT_EQ(entries.size(), 1);
  entries.begin()->second = {0xff};
  memory_.set_entries(entries);
  EXPECT_EQ(Ensure(), key);
  // The single KWK request shows that the poster went on to the store, and the unchanged key that
  // it made no new one.
  EXPECT_EQ(server_.CallCount("kwk"), 1);
  EXPECT_EQ(Ensure(), key);
  EXPECT_EQ(server_.CallCount("kwk"), 1) << "the entry was written anew";
  EXPECT_EQ(server_.CallCount("deviceKey"), 1);
}

TEST_F(Phase1PosterTest, ARefusalAnOutageOrAShutdownCostsNoKey) {
  const std::string key = Ensure();
  const auto stored = machine_.secrets.entries();
  // A denial is not the answer that the KWK is gone, so it must reach the caller.
  server_.FailNext("kwk", ApiError::Denied("token expired"));
  EXPECT_THROW(EnsureAfterRestart(), HTTPResponseException);

  // The same outage also fails the post of a new key, which would take the record with it.
  server_.AnswerNext("kwk", HttpAnswer::Unreachable(), KeyServer::kForever);
  server_.AnswerNext("deviceKey", HttpAnswer::Unreachable(), KeyServer::kForever);
  EXPECT_THROW(EnsureAfterRestart(), CurlError);
  server_.Behave();
  machine_.secrets.unreachable = true;
  EXPECT_THROW(EnsureAfterRestart(), InternalError);
  machine_.secrets.unreachable = false;
  // A deletion is queued and not run on the spot: without this, a record about to be deleted would
  // still look untouched.
  PumpPending();
  EXPECT_EQ(machine_.secrets.entries(), stored);
  EXPECT_EQ(server_.CallCount("deviceKey"), 1);

  const ContextPtr ctx = Ctx();
  alice_.app.web.Inject(WebLink::Fault::kHoldRequest, "kwk");
  Job interrupted([&] { EnsureAfterRestart(ctx); });
  // Waits until the load hangs on its KWK request, so that the cancel strikes in the middle of it
  // and not before it starts.
  PumpUntil([&] { return alice_.app.web.held() == 1; });
  ctx->Cancel();
  EXPECT_THROW(interrupted.Get(), ContextCanceledException);

  // After a denial, an outage, an unreadable store and a cancel, the first key still loads.
  EXPECT_EQ(EnsureAfterRestart(), key);
}

TEST_F(Phase1PosterTest, NothingRemainsOfAKeyThatWasRefusedOrCleared) {
  server_.FailNext("deviceKey", ApiError::Denied("no"));
  EXPECT_THROW(Ensure(), HTTPResponseException);
  EXPECT_THAT(machine_.secrets.entries(), IsEmpty());

  Ensure();
  // Has to reach three places: the provider, the secret store and the host's memory, which are
  // checked in turn.
  poster_.ClearDeviceKeyLocal(Ctx(), keys_);
  EXPECT_FALSE(keys_.HasDeviceKey());
  EXPECT_THAT(machine_.secrets.entries(), IsEmpty());
  EXPECT_THAT(memory_.entries(), IsEmpty());
}

TEST_F(Phase1PosterTest, AKeyThatTheStoreDidNotTakeIsNotPosted) {
  // The store drops the write without an error, so the failure shows when the record is read back,
  // before the post.
  machine_.secrets.ignore_writes = true;
  EXPECT_ANY_THROW(Ensure());
  EXPECT_EQ(server_.CallCount("deviceKey"), 0);
  EXPECT_FALSE(keys_.HasDeviceKey());
  machine_.secrets.ignore_writes = false;
  const std::string key = Ensure();
  // The restart proves that this key did reach the store, as memory alone would not bring it back.
  EXPECT_EQ(EnsureAfterRestart(), key);
}

TEST_F(Phase1PosterTest, AnEphemeralKeyNeedsNoServer) {
  alice_.gctx.setInitAuthOptions({.is_ephemeral = true, .is_anonymous = true});
  const std::string key = Ensure();
  EXPECT_EQ(EnsureAfterRestart(), key);
  // Counts calls of whatever kind, so neither a post nor a KWK request was made.
  EXPECT_EQ(server_.CallCount(), 0);
  EXPECT_THAT(machine_.secrets.entries(), ElementsAre(Key(RecordName()), Key("WEDKS")));
}

// A sign-in that the key server refused is tried again as a guest of the same user, whose key is
// kept in the clear and known to no server. Neither session may use the other's key: the user's
// own is not the guest's, nor does a guest sign with the key that names the user.
TEST_F(Phase1PosterTest, AGuestSessionAndTheUsersOwnNeverShareAKey) {
  const InitUserPersistentAuthOptions guest = {.is_ephemeral = true, .is_anonymous = true};
  // Both orders are tried, because a shared name would show up in whichever session comes second
  // and finds the other's key. Memory and store are emptied between the rounds.
  for (const bool guest_first : {true, false}) {
    SCOPED_TRACE(guest_first ? "the guest first" : "the user first");
    memory_.set_entries({});
    machine_.secrets.set_entries({});
    alice_.gctx.setInitAuthOptions(guest_first ? guest : InitUserPersistentAuthOptions{});
    const std::string first = Ensure();
    alice_.gctx.setInitAuthOptions(guest_first ? InitUserPersistentAuthOptions{} : guest);
    EXPECT_NE(Ensure(), first);
  }
  // Two rounds make four keys, a guest's and a user's in each, and only the two of the user are
  // posted.
  EXPECT_EQ(server_.CallCount("deviceKey"), 2) << "each of the user's own keys is posted";
}

}  // namespace
}  // namespace orvane::test
