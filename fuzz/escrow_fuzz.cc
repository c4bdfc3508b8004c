// An escrow administrator's commands: the web page's input, and the confirmed prompt, which has
// travelled through the host.

#include <fstream>

#include "core/proto_util.h"
#include "escrow/escrow_service.h"
#include "fuzz/target.h"
#include "proto/client/escrow.pb.h"
#include "testing/escrow/escrow_client.h"
#include "testing/host/pump.h"
#include "testing/runtime/fake_clock.h"
#include "testing/support/temp_dir.h"

namespace orvane::test {
namespace {

// Plays an account's escrow administrator against a key server in process, with mutated commands,
// confirmations and files, and checks what reaches the chains and the log. Each target enrols its
// users and sets up the administrator once, in its constructor. Runs then share that server and
// those clients, so what one run changes is still there in the next. For this reason
// EscrowCommands compares chain lengths before and after a command instead of expecting fixed
// ones, and takes every answer before the run ends.
constexpr const char* kCommands[] = {
    R"({"escrow_action": "email-discovery", "discovery_query": "from:bob"})",
    R"({"escrow_action": "voicemail-discovery", "discovery_query": "to:bob"})",
    R"({"escrow_action": "account-recovery", "uid": "bob"})", R"({"escrow_action": "ea-review"})",
    R"({"escrow_action": "grant-delegation-access", "delegator_email": "bob@example.com",
        "delegatee_email": "it@example.com"})"};

// An even variant is input, and an odd one a confirmation.
class EscrowCommands : public FuzzTarget {
 public:
  EscrowCommands() {
    desk_.Enroll();
    admin_.Start();
    admin_.SetUp();
    bob_.Enroll();
  }

  std::vector<Input> Seeds() override {
    std::vector<Input> seeds;
    for (const char* command : kCommands) {
      seeds.push_back({0, command});
      // The seed for a confirmation is the request that the service itself made for the command,
      // so mutations start from one that is well formed.
      seeds.push_back({1, admin_.InputText(command)->request});
    }
    return seeds;
  }

  bool Run(const Input& input) override {
    admin_.app.log.Clear();
    desk_.app().log.Clear();
    // Every run should leave this queue empty, so a second answer that came late to an earlier
    // command shows up here.
    Expect(admin_.app.answers.size() == 0, "a request is answered once");

    const uint64_t links = countLinks();
    const bool is_confirmation = input.variant % 2 == 1;
    const bool accepted =
        is_confirmation ? confirm(input.data) : Accepted(admin_.InputText(input.data).prompt);
    // If the count goes from 7 to 8, the run passes only for an odd variant whose command
    // succeeded. Plain input, or a refused confirmation, has to leave it at 7.
    Expect(countLinks() == links || (is_confirmation && accepted),
           "only a confirmed command that succeeds changes a chain");
    return accepted;
  }

 private:
  // Called from the initialisers of the clients below, so it may use only members declared before
  // them, here server_. The account must be known to the server before its client is built.
  UserID enroll(const std::string& name, bool is_admin) {
    server_.AddUser({.uid = UserID(name),
                     .email = name + "@example.com",
                     .account_id = "acme",
                     .is_account_admin = is_admin});
    return UserID(name);
  }

  uint64_t countLinks() const {
    return server_.Seqno(bob_.uid) + server_.Seqno(server_.EscrowAdmin("acme"));
  }

  // A dismissed prompt is not answered, and a new backup key takes no input and much time.
  static bool isWorthConfirming(const std::string& request) {
    using enum EscrowCommandType;
    client::EscrowCommandRequestWrapper wrapper;
    // A request that does not parse is still sent, so that the service's own refusal of it is
    // exercised.
    if (!wrapper.ParseFromString(request)) return true;
    const EscrowCommandType type = parse_escrow_command_type(wrapper.command_type());
    return type != SUCCESS && type != EA_GENERATE_BACKUP_KEY;
  }

  bool confirm(const std::string& request) {
    // Counts as accepted without reaching the service. No link is added, so the check in Run
    // holds.
    if (!isWorthConfirming(request)) return true;
    Answers& answers = admin_.app.answers;
    const std::string id = answers.NewRequestId();
    admin_.service().OnDisplayConsentPrompt(id, request, {.backup_key_text = "U not a key"});
    // Waits for an answer, which is why prompts that get none are filtered out above.
    PumpUntil([&] { return answers.size() > 0; }, "the outcome of a command");
    // A discovery is answered with a type of its own, so that is tried first; any other command
    // must have left a CommandAnswer under the same id. Either way the answer leaves the queue.
    return answers.TryTake<Discovery>(id) || Accepted(answers.Take<CommandAnswer>(id).prompt);
  }

  // The order of these members matters: each is built from those above it and destroyed before
  // them.
  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  ServiceClient desk_{server_, enroll("it", /*is_admin=*/true), {.clock = &clock_}};
  ServiceClient bob_{server_, enroll("bob", /*is_admin=*/false), {.clock = &clock_}};
  EscrowClient admin_{desk_};
};

// The files of a heal (an even variant) and of a bulk rescue, read from the administrator's disk.
// Bob has a backup key; Carol has nothing to approve.
class EscrowFiles : public FuzzTarget {
 public:
  EscrowFiles() {
    desk_.Enroll();
    admin_.Start();
    admin_.SetUp();
    bob_.Enroll();
    carol_.Enroll();
    bobs_key_ = Require(bob_.GenerateBackupKey()).backup_key;
    // The log is searched for literal text, so a key logged without its spaces would be missed by
    // a search for the spaced form alone.
    bobs_spaceless_key_ = bobs_key_;
    std::erase(bobs_spaceless_key_, ' ');
  }

  // Between them the seeds have stray spaces, both kinds of line ending, an empty line, a name
  // without a domain, a key given for the wrong person and a key on a line of its own.
  std::vector<Input> Seeds() override {
    return {
        {0, StrCat(" bob@example.com , ", bobs_key_, "\r\ncarol@example.com,", bobs_key_, "\n")},
        {1, "bob@example.com\n\n carol \nit@example.com\n"},
        {1, StrCat("bob@example.com, ", bobs_key_, "\n", bobs_spaceless_key_, "\ncarol\n")}};
  }

  bool Run(const Input& input) override {
    admin_.app.log.Clear();
    const std::string path = folder_.path() / "lines";
    // The same path serves every run, so the old content is cut off. Binary mode keeps line
    // endings as the input has them, and the temporary stream closes the file at the end of the
    // statement, before the service reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << input.data;
    auto& service = static_cast<EscrowService&>(admin_.service());
    const bool is_heal = input.variant % 2 == 0;
    const ErrorOrResult<eaHealResults> results =
        Job([&, ctx = service.mainThreadCtx()->CloneToWorker()] {
          return is_heal ? service.attemptEAHeal(ctx, path)
                         : service.attemptBulkRescueUsers(ctx, path);
        }).Get();
    // Also a key put where a name belongs, as when a heal file is given to the rescue.
    Expect(!admin_.app.HasLogged(bobs_key_) && !admin_.app.HasLogged(bobs_spaceless_key_),
           "a backup key stays out of the log");
    // Returns only after the log has been checked, so that check covers refused files as well.
    if (!Accepted(results)) return false;
    const eaHealResults& done = results.GetResult();
    std::string lines = input.data;
    std::ranges::transform(lines, lines.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& names : {done.successes, done.no_ops}) {
      for (const std::string& name : names) {
        Expect(lines.find(name) != std::string::npos, "only those in the file are repaired");
      }
    }
    for (const auto& [name, error] : done.failures) ExpectClearError(error);
    // A file whose every line failed counts as not accepted, even though the service worked
    // through it.
    return !done.successes.empty() || !done.no_ops.empty();
  }

 private:
  UserID enroll(const std::string& name, bool is_admin) {
    server_.AddUser({.uid = UserID(name),
                     .email = name + "@example.com",
                     .account_id = "acme",
                     .is_account_admin = is_admin});
    return UserID(name);
  }

  FakeClock clock_;
  KeyServer server_{{.clock = &clock_}};
  ServiceClient desk_{server_, enroll("it", /*is_admin=*/true), {.clock = &clock_}};
  ServiceClient bob_{server_, enroll("bob", /*is_admin=*/false), {.clock = &clock_}};
  ServiceClient carol_{server_, enroll("carol", /*is_admin=*/false), {.clock = &clock_}};
  EscrowClient admin_{desk_};
  TempDir folder_;
  std::string bobs_key_;
  std::string bobs_spaceless_key_;
};

const bool kRegistered = RegisterTarget<EscrowCommands>("escrow_commands") &&
                         RegisterTarget<EscrowFiles>("escrow_files");

}  // namespace
}  // namespace orvane::test
