// A user's whole story, told once for every web request and every secret-store call in it, with
// that one failing. Whatever fails, each request is answered once, a success is a real one, and
// after a restart the story can be finished on the same devices and the old mail read.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/base64.h"
#include "db/statement.h"
#include "service/service.h"
#include "sigchain/user_state.h"
#include "testing/chains/user_chain.h"
#include "testing/faults/shortcuts.h"
#include "testing/mail/mail_client.h"
#include "testing/runtime/fake_clock.h"

namespace orvane::test {
namespace {

namespace ws = orvane_web_service;
using user_sigchain::ShouldAllowRevoked;

enum class Fault { kRequestFails, kAnswerIsLost, kAnswerIsLostAndRetriesFail, kStoreCallFails };

// Finds the one that is to fail among the requests or calls.
class Countdown {
 public:
  explicit Countdown(int n) : left_(n) {}
  bool IsNext() { return --left_ == 0; }
  bool HasStruck() const { return left_ <= 0; }

 private:
  std::atomic<int> left_;
};

// A key server behind a network that fails once.
class DistantServer : public KeyServer {
 public:
  DistantServer(const IClock& clock, Fault fault, Countdown& countdown)
      : KeyServer({.clock = &clock}), fault_(fault), countdown_(countdown) {}

  std::optional<std::string> HandleWebRequest(const std::string& text) override {
    const auto request = ParseProtoOrThrow<ws::Request>(base64::decode_standard_strict(text));
    const HttpRequest& http = request.http_request();
    if (!request.has_http_request() || fault_ == Fault::kStoreCallFails) {
      return KeyServer::HandleWebRequest(text);
    }
    // Nothing else fails, so every retry is one of the request that was struck.
    const bool is_retry = http.url().ends_with("&retry=1");
    if (is_retry ? fault_ == Fault::kAnswerIsLost : !countdown_.IsNext()) {
      return KeyServer::HandleWebRequest(text);
    }
    if (!is_retry && fault_ != Fault::kRequestFails) KeyServer::HandleWebRequest(text);

    ws::Response response;
    response.mutable_http_response()->set_req_id(http.req_id());
    response.mutable_http_response()->set_error("the connection was reset");
    return base64::encode_standard(response.SerializeAsString());
  }

 private:
  const Fault fault_;
  Countdown& countdown_;
};

// A computer whose applications sign in when they are first needed.
class Computer : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  Computer& SignedIn() {
    if (service().InitUserPersistentAuthComplete(uid)) return *this;
    ++sign_ins_;
    const SignInResult result = SignIn();
    if (!result.ok) orvane_throw_error("sign-in failed: " + result.message);
    if (id.empty()) {
      id = device_id();
      db::Exec(database(), "CREATE TABLE marker AS SELECT 'kept' AS note");
    }
    expectKeyAndDatabase();
    return *this;
  }

  // As a host may do at once after a failure, on the same entry object. It may be refused, but
  // must not cost the device its key or its database.
  void SignInAgain() {
    if (id.empty()) return;
    ++sign_ins_;
    if (SignIn().ok) expectKeyAndDatabase();
  }

  MailClient& mail() {
    if (!mail_) mail_.emplace(SignedIn()).Start();
    return *mail_;
  }

  // Each request has taken one answer, so any that is left over is a second one.
  void Reboot() {
    service().Uninit();
    PumpPending();
    EXPECT_EQ(app().answers.size() + (mail_ ? mail_->app.answers.size() : 0), 0u);
    EXPECT_EQ(app().sign_ins.size(), std::exchange(sign_ins_, 0));
    mail_.reset();
    Quit();
    Start();
  }

  OVDeviceID id;

 private:
  db::Conn& database() { return *static_cast<Service&>(service()).GCtx()->GetDBConn(); }

  void expectKeyAndDatabase() {
    EXPECT_EQ(device_id(), id) << options.device_name << " has lost its key";
    std::string note;
    EXPECT_NO_THROW(db::QueryRow(database(), "SELECT note FROM marker").Scan(note))
        << options.device_name << " has lost its database";
    EXPECT_EQ(note, "kept");
  }

  size_t sign_ins_ = 0;
  std::optional<MailClient> mail_;
};

class Story {
 public:
  Story(Fault fault, int n) : countdown_(n), server_(clock_, fault, countdown_) {
    server_.Provision(addUser("bob"), ChainDevice("Bob's desktop"));
    if (fault != Fault::kStoreCallFails) return;
    for (Machine* machine : {&laptop_.machine, &phone_.machine}) {
      failAtCountdown(machine->secrets);
      failAtCountdown(machine->dedicated_secrets);
    }
  }

  // False if it was over before the fault came.
  bool Tell() {
    constexpr std::pair<const char*, Step> kSteps[] = {
        {"provision the laptop", &Story::provisionLaptop},
        {"write the first mail", &Story::writeOnLaptop},
        {"provision the phone", &Story::provisionPhone},
        {"approve the phone", &Story::approvePhone},
        {"rotate the per-user key", &Story::rotateUserKey},
        {"rotate the device key", &Story::rotateDeviceKey},
        {"read and write on the phone", &Story::readAndWriteOnPhone},
        {"revoke the phone", &Story::revokePhone},
        {"restart and read", &Story::restartAndRead},
    };
    for (const auto& [name, step] : kSteps) {
      SCOPED_TRACE(name);
      EXPECT_NO_THROW(take(step));
      if (::testing::Test::HasFailure()) return false;
    }
    rebootBoth();
    EXPECT_EQ(chain().GetDevices().size(), 2u);
    return countdown_.HasStruck();
  }

 private:
  using Step = void (Story::*)();

  // A step may fail once, and only for the fault. The user then restarts and tries again.
  void take(Step step) {
    try {
      return (this->*step)();
    } catch (const TimedOut&) {
      throw;
    } catch (const std::runtime_error&) {
      if (!countdown_.HasStruck() || std::exchange(has_failed_, true)) throw;
    }
    // An application carries on after an error. That may fail too, but must do no harm.
    laptop_.SignInAgain();
    phone_.SignInAgain();
    laptop_.EnsureDeviceIsProvisioned();
    rebootBoth();
    (this->*step)();
  }

  void provisionLaptop() { provision(laptop_); }
  void provisionPhone() { provision(phone_); }
  void provision(Computer& computer) {
    if (Require(computer.SignedIn().EnsureDeviceIsProvisioned()).result ==
        EnsureDeviceIsProvisionedResult::Result::NO_TRUSTED_IDENTITY) {
      Require(computer.ProvisionFirstDevice());
    }
    EXPECT_TRUE(isActive(computer));
  }

  void writeOnLaptop() { write(laptop_); }
  void write(Computer& computer) {
    const Letter letter{.to = {"bob@example.com", computer.options.email}, .pieces = {kText}};
    inbox_.push_back(Deliver(Require(computer.mail().Compose(letter)), computer.options.email));
  }

  void read(Computer& computer) {
    for (const Mail& mail : inbox_) {
      EXPECT_EQ(Require(computer.mail().Read(mail)).pieces.at(0), kText);
    }
  }

  void approvePhone() {
    laptop_.SignedIn().Review();
    const user_sigchain::State state = chain();
    EXPECT_TRUE(state.is_stable(state.find_device_by_id(laptop_.id, ShouldAllowRevoked::kNo)));
  }

  void rotateUserKey() {
    const uint64_t links = server_.Seqno(alice_);
    Require(laptop_.SignedIn().RotatePUK());
    EXPECT_GT(server_.Seqno(alice_), links);
  }

  void rotateDeviceKey() {
    const auto generation = [this] {
      return chain().find_device_by_id(laptop_.id, ShouldAllowRevoked::kNo).key_generation();
    };
    const auto before = generation();
    Require(laptop_.SignedIn().RotateDeviceKey());
    EXPECT_EQ(generation(), before + 1);
  }

  void readAndWriteOnPhone() {
    Require(phone_.SignedIn().GetIdentityAndDevices());  // It learns of its approval.
    read(phone_);
    write(phone_);
  }

  void revokePhone() {
    if (Require(laptop_.SignedIn().GetIdentityAndDevices()).devices.at(0).active) {
      Require(laptop_.RevokeDevice({phone_.id}));
    }
    EXPECT_FALSE(isActive(phone_));
  }

  void restartAndRead() {
    laptop_.Reboot();
    read(laptop_);
    EXPECT_TRUE(Require(laptop_.DeviceIsProvisioned()));
  }

  void rebootBoth() {
    laptop_.Reboot();
    phone_.Reboot();
  }

  void failAtCountdown(StoreEntries& store) {
    store.before_call = [this, &store] { store.unreachable = countdown_.IsNext(); };
  }

  UserID addUser(const std::string& name) {
    server_.AddUser({.uid = UserID(name), .email = name + "@example.com", .account_id = "acme"});
    return UserID(name);
  }

  user_sigchain::State chain() const { return server_.ChainState(alice_); }
  bool isActive(const Computer& computer) const {
    return chain().find_device_by_id_optional(computer.id, ShouldAllowRevoked::kNo) != nullptr;
  }

  static constexpr char kText[] = "Lunch at noon?";

  Countdown countdown_;
  FakeClock clock_;
  DistantServer server_;
  const UserID alice_ = addUser("alice");
  // Post-quantum keys would add much time and no request.
  Computer laptop_{server_, alice_, {.name = "laptop", .pq = false, .clock = &clock_}};
  Computer phone_{server_, alice_, {.name = "phone", .pq = false, .clock = &clock_}};
  std::vector<Mail> inbox_;
  bool has_failed_ = false;
};

// Each takes every kShards-th position, so that they can run side by side.
constexpr int kShards = 4;

class FaultSweepTest : public ::testing::TestWithParam<int> {
 protected:
  void Sweep(Fault fault) {
    const int first = 1 + GetParam();
    for (int n = first;; n += kShards) {
      SCOPED_TRACE(StrCat("with the fault at number ", n));
      if (Story(fault, n).Tell()) continue;
      EXPECT_TRUE(n > first || HasFailure()) << "nothing was made to fail";
      RecordProperty("first_beyond_the_story", n);
      return;
    }
  }

  const Shortcuts shortcuts_;
};

TEST_P(FaultSweepTest, ARequestFailsWithAllItsRetries) { Sweep(Fault::kRequestFails); }
TEST_P(FaultSweepTest, AnAnswerIsLost) { Sweep(Fault::kAnswerIsLost); }
TEST_P(FaultSweepTest, AnAnswerIsLostAndTheRetriesFail) {
  Sweep(Fault::kAnswerIsLostAndRetriesFail);
}
TEST_P(FaultSweepTest, ASecretStoreCallFails) { Sweep(Fault::kStoreCallFails); }

INSTANTIATE_TEST_SUITE_P(Shard, FaultSweepTest, ::testing::Range(0, kShards));

}  // namespace
}  // namespace orvane::test
