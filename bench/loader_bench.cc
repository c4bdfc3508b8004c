#define SQLITE_HAS_CODEC 1  // Declares sqlite3_key.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/device/test_device.h"

namespace orvane::test {
namespace {

constexpr int kLinksPerUser = 20;
constexpr char kEndpoint[] = "sigchainBatch";

// A signature over as many bytes as a link's signature covers.
class SignatureCheck {
 public:
  SignatureCheck() {
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key_, secret_key);
    crypto_sign_detached(signature_, nullptr, message_, sizeof message_, secret_key);
  }

  void Run() const {
    benchmark::DoNotOptimize(
        crypto_sign_verify_detached(signature_, message_, sizeof message_, public_key_));
  }

 private:
  unsigned char message_[64] = {};
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature_[crypto_sign_BYTES];
};

// A server whose users have added, approved and rotated, and a device to read them with.
struct Directory {
  Directory(int users, int links) {
    for (int i = 0; i < users; ++i) {
      const UserID uid(StrCat("user", i));
      server.AddUser({.uid = uid});
      const ChainDevice desktop("Desktop");
      UserChain chain = server.Provision(uid, desktop);
      chain.Add(ChainDevice("Phone"));
      chain.Approve(desktop);
      while (chain.links().size() < links) chain.RotatePUK(desktop);
      server.Import(chain);

      batch.Add(LoadUserArg(uid));
      for (const auto& link : chain.links()) signatures += link.link_signatures().signatures_size();
      record_size = chain.LoadWith({}).Serialize().size();
    }
  }

  UserID AddReader() {
    server.AddUser({.uid = UserID("reader")});
    return UserID("reader");
  }

  KeyServer server;
  TestDevice reader{server, AddReader()};
  BatchLoadUserArgs batch;
  int signatures = 0;
  size_t record_size = 0;
};

bool LoadAll(Directory& directory) {
  const auto answers =
      directory.reader.loader().LoadUserBatch(directory.reader.Ctx(), directory.batch);
  return std::ranges::none_of(answers, [](const auto& answer) { return answer.second.IsError(); });
}

int Users(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// A directory of `users`, made once for each size as it takes long to make, with the answers that
// a full load of it was given. They are recorded, so that the server's work is not measured; the
// client's all is. A batch takes several requests, which the loader makes one after the other, in
// the same order.
struct RecordedDirectory {
  explicit RecordedDirectory(int users) : directory(users, kLinksPerUser) {
    directory.server.Tamper<v1::GetSigchainBatchResponse>(
        kEndpoint, [&](const auto& answer) { answers.push_back(answer.SerializeAsString()); });
    LoadAll(directory);
    directory.server.Behave(kEndpoint);
  }

  Directory directory;
  std::vector<std::string> answers;
};

void LoadUsers(benchmark::State& state) {
  static std::map<int, std::unique_ptr<RecordedDirectory>> made;
  std::unique_ptr<RecordedDirectory>& recorded = made[Users(state)];
  if (!recorded) recorded = std::make_unique<RecordedDirectory>(Users(state));
  Directory& directory = recorded->directory;
  state.counters["requests"] = static_cast<double>(recorded->answers.size());

  for (auto _ : state) {
    state.PauseTiming();
    directory.reader.RestartWithoutDatabase();
    for (const std::string& answer : recorded->answers)
      directory.server.AnswerNext(kEndpoint, {.status = 200, .body = answer});
    state.ResumeTiming();
    if (!LoadAll(directory)) state.SkipWithError("a user did not load");
  }
}

// The signature checks, and a commit for each user's record and tail.
void LoadUsers_floor(benchmark::State& state) {
  const int users = Users(state);
  const Directory one_user(1, kLinksPerUser);
  const SignatureCheck check;
  const std::string record(one_user.record_size, 'r');
  const std::string tail(35, 't');

  for (auto _ : state) {
    state.PauseTiming();
    const TempDir folder;
    sqlite3* db = nullptr;
    sqlite3_open((folder.path() / "floor.db").c_str(), &db);
    sqlite3_key(db, tail.data(), 32);
    sqlite3_exec(db, "CREATE TABLE kv (key VARCHAR(128) PRIMARY KEY, value BLOB)", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(?, ?)", -1, &insert, nullptr);
    state.ResumeTiming();

    for (int i = 0; i < users * one_user.signatures; ++i) check.Run();
    for (int i = 0; i < 2 * users; ++i) {
      const std::string& value = i % 2 == 0 ? tail : record;
      sqlite3_bind_int(insert, 1, i);
      sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("a commit failed");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
}

// The chain is long to show that its length does not matter.
void LoadUserCached(benchmark::State& state) {
  Directory directory(1, 1000);
  const ContextPtr ctx = directory.reader.Ctx();
  const LoadUserArg& arg = directory.batch.begin()->second;
  IUserLoader& loader = directory.reader.loader();
  loader.LoadUser(ctx, arg);
  for (auto _ : state) benchmark::DoNotOptimize(loader.LoadUser(ctx, arg));
}

void LoadUserCached_floor(benchmark::State& state) {
  const SignatureCheck check;
  for (auto _ : state) check.Run();
}

// The case and its floor, at the same sizes, timed alike.
void Loads(benchmark::internal::Benchmark* bench) {
  bench->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(200)->Arg(2000);
}

BENCHMARK(LoadUsers)->Apply(Loads);
BENCHMARK(LoadUsers_floor)->Apply(Loads);
BENCHMARK(LoadUserCached)->UseRealTime()->Iterations(200'000);
BENCHMARK(LoadUserCached_floor)->UseRealTime();

}  // namespace
}  // namespace orvane::test
