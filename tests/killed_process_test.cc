// The application's process is killed, at each step of its work in turn. The key server and the
// secret stores outlive it, and the data folder is as the kill left it.

#include <filesystem>
#include <functional>
#include <set>

#include "db/statement.h"
#include "service/service.h"
#include "sigchain/user_state.h"
#include "testing/chains/user_chain.h"
#include "testing/faults/doomed_process.h"
#include "testing/faults/shortcuts.h"
#include "testing/mail/mail_client.h"
#include "tests/alice_fixture.h"

namespace orvane::test {
namespace {

using ::testing::ElementsAre;
using user_sigchain::ShouldAllowRevoked;

// Each takes every kShards-th step, so that they can run side by side.
constexpr int kShards = 3;

// What the next start finds, beside its device id and its database's rows.
enum class Outcome { kOldKey, kNewKey };

void CopyMachine(const Machine& from, Machine& to) {
  to.secrets.set_entries(from.secrets.entries());
  to.dedicated_secrets.set_entries(from.dedicated_secrets.entries());
  std::filesystem::remove_all(to.data_dir.path());
  std::filesystem::copy(from.data_dir.path(), to.data_dir.path());
}

class KilledProcessTest : private Shortcuts,
                          public AliceFixture,
                          public ::testing::WithParamInterface<int> {
 protected:
  KilledProcessTest() {
    phone.Quit();
    laptop.options.enable_pqc = false;
    laptop.Enroll();
    id_ = laptop.device_id();
    old_key_ = SigningKeyOf(laptop);
    old_mail_ = MailTo(laptop.options.email);
    db::Exec(database(), "CREATE TABLE marker AS SELECT 'kept' AS note");
  }

  Mail MailTo(const std::string& address) {
    MailClient mail(laptop);
    mail.Start();
    return Deliver(Require(mail.Compose({.to = {address}})), address);
  }

  struct Work {
    std::function<void()> steps;
    int rotations = 0;       // Of the device key, that `steps` asks for.
    bool in_memory = false;  // The host names no data folder while it does them.
  };

  // Every run starts from the present state, with a sign-in. The start after the kill names the
  // data folder.
  std::set<Outcome> KillAtEveryStepOf(const Work& work) {
    laptop.Quit();
    const KeyServer::Snapshot records = server.Save();
    Machine saved;
    CopyMachine(laptop.machine, saved);
    const auto application = [&] {
      laptop.machine.names_data_folder = !work.in_memory;
      laptop.Restart();
      work.steps();
    };

    std::set<Outcome> outcomes;
    for (int step = 1 + GetParam(); !HasFailure(); step += kShards) {
      SCOPED_TRACE(StrCat("killed at step ", step));
      server.Restore(records);
      CopyMachine(saved, laptop.machine);
      if (!KillAtStep(step, server, laptop.machine, application)) break;
      EXPECT_NO_THROW(outcomes.insert(restartAndCheck(step, work.rotations)));
      laptop.Quit();
      RecordProperty("last_step", step);
    }
    return outcomes;
  }

 private:
  // The first sign-in meets a store that cannot be read, one or the other or both by turns; the
  // host then signs in again on the same entry object.
  Outcome restartAndCheck(int step, int rotations) {
    const int on_chain = server.ChainState(alice)
                             .find_device_by_id(id_, ShouldAllowRevoked::kNo)
                             .previous_keys_size();
    const bool chain_has_new_key = on_chain > 0;
    laptop.Quit();
    laptop.Start();
    Machine& machine = laptop.machine;
    const int turn = step % 3;
    machine.secrets.reads_fail = turn != 1;
    machine.dedicated_secrets.reads_fail = turn != 2;
    const SignInResult first = laptop.SignIn();
    machine.secrets.reads_fail = machine.dedicated_secrets.reads_fail = false;
    EXPECT_TRUE(turn != 0 || !first.ok) << "neither store could be read";
    const SignInResult again = laptop.SignIn();
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_EQ(laptop.device_id(), id_);
    EXPECT_EQ(SigningKeyOf(laptop) != old_key_, chain_has_new_key);
    // A rotation whose link the chain does not show keeps both keys: the chain may show it yet.
    EXPECT_FALSE(on_chain == rotations && storesHoldTwoKeys());
    EXPECT_FALSE(database().InMemory()) << "the session went on without its file";
    EXPECT_FALSE(laptop.app().HasLogged("the database opens under no device key"));
    EXPECT_EQ(query("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'marker'"), "1")
        << "the database was lost";
    if (!HasFailure()) EXPECT_EQ(query("SELECT note FROM marker"), "kept");
    expectKeysWork();
    return chain_has_new_key ? Outcome::kNewKey : Outcome::kOldKey;
  }

  void expectKeysWork() {
    EXPECT_THAT(laptop.RotatePUK(), Succeeds());
    MailClient mail(laptop);
    mail.Start();
    EXPECT_EQ(Require(mail.Read(old_mail_)).pieces, Letter().pieces);
  }

  // Of the two stores, this is the one that is read first.
  bool storesHoldTwoKeys() const {
    const Bytes record = laptop.machine.dedicated_secrets.entries().at(alice.str());
    const auto parsed = ParseProtoOrThrow<client::DeviceSecretStorageEncrypted>(record);
    return parsed.has_next_device_key_ciphertext() || parsed.has_previous_device_key_ciphertext();
  }

  db::Conn& database() const {
    return *static_cast<Service&>(laptop.service()).GCtx()->GetDBConn();
  }

  std::string query(const std::string& sql) const {
    std::string value;
    db::QueryRow(database(), sql).Scan(value);
    return value;
  }

  OVDeviceID id_;
  std::string old_key_;
  Mail old_mail_;
};

TEST_P(KilledProcessTest, WhileWritingItsDatabaseItLosesNothing) {
  server.Provision(AddUser("bob"), ChainDevice("Bob's desktop"));
  EXPECT_THAT(KillAtEveryStepOf({[&] { MailTo("bob@example.com"); }}),
              ElementsAre(Outcome::kOldKey));
}

TEST_P(KilledProcessTest, WhileRotatingItsKeyItComesBackWithTheOneOnTheChain) {
  EXPECT_THAT(KillAtEveryStepOf({[&] { Require(laptop.RotateDeviceKey()); }, 1}),
              ElementsAre(Outcome::kOldKey, Outcome::kNewKey));
}

// A session in memory re-keys no file: the one in the folder stays under the key it had before the
// first rotation, and the next start with the folder brings it under the key on the chain.
TEST_P(KilledProcessTest, WhileRotatingTwiceInASessionInMemoryItKeepsTheFileInTheFolder) {
  const auto twice = [&] {
    Require(laptop.RotateDeviceKey());
    Require(laptop.RotateDeviceKey());
  };
  EXPECT_THAT(KillAtEveryStepOf({twice, 2, /*in_memory=*/true}),
              ElementsAre(Outcome::kOldKey, Outcome::kNewKey));
}

INSTANTIATE_TEST_SUITE_P(Shard, KilledProcessTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace orvane::test
