#include "host/store_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/meeting_app.h"
#include "testing/host/test_app.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Key;
using testing::Pair;

const UserID kUser("ann");
const Bytes kSecret = ToBytes("the device key");

class StoreTasksTest : public testing::Test {
 protected:
  std::shared_ptr<Manager> MakeManager(IDedicatedSecretStore* dedicated) {
    return std::make_shared<Manager>(std::make_shared<LooperMainThreadRunner>(), &app_,
                                     &main_store_, &memory_, dedicated);
  }

  std::optional<Bytes> Get() {
    Bytes value;
    if (!SecretStoreGetTask::RunSync(*manager_, ctx_, "key", kUser, value)) return std::nullopt;
    return value;
  }
  SecretStoreWriteResult Write(bool abort_on_dss_failure) {
    return SecretStoreSetP2DeviceKeyTask::RunSync(*manager_, ctx_, "key", kUser, kSecret,
                                                  abort_on_dss_failure);
  }
  SecretStoreDeleteResult Delete() {
    return SecretStoreDeleteTask::RunSync(*manager_, ctx_, "key", kUser);
  }
  void Remember(const std::string& key) {
    manager_->PushOrRunNewTask<SecretStoreSetDeviceKeyTask>(ctx_, key, std::nullopt, kSecret, true);
  }

  Machine machine_;
  SecretStore& main_store_ = machine_.secrets;
  DedicatedSecretStore& dedicated_ = machine_.dedicated_secrets;
  MemoryStore memory_;
  TestApp<IWexaApp> app_{machine_};
  std::shared_ptr<Manager> manager_ = MakeManager(&dedicated_);
  const ContextPtr ctx_ = Context::NewMainThreadContext(SourceApplication::OV_MEETING);
};

TEST_F(StoreTasksTest, DevelopmentSecretsAreKeptApartAndNoValueIsLogged) {
  manager_->SetIsDev(true);
  EXPECT_FALSE(Write(true).has_error());
  manager_->PushOrRunNewTask<MemoryStoreSetTask>(ctx_, "key", kSecret);
  EXPECT_THAT(main_store_.entries(), ElementsAre(Pair("dev-key", kSecret)));
  EXPECT_THAT(dedicated_.entries(), ElementsAre(Pair("dev-ann", kSecret)));
  EXPECT_THAT(memory_.entries(), ElementsAre(Key("key")));
  EXPECT_EQ(Get(), kSecret);
  EXPECT_TRUE(app_.HasLogged("Set: dev-key"));
  EXPECT_FALSE(app_.HasLogged(ToString(kSecret)));

  manager_->SetIsDev(false);
  EXPECT_EQ(Get(), std::nullopt);
}

TEST_F(StoreTasksTest, ReadsTheDedicatedStoreFirstAndFillsItFromTheMainOne) {
  main_store_.set_entries({{"key", kSecret}});
  EXPECT_EQ(Get(), kSecret);
  EXPECT_EQ(dedicated_.entries().at(kUser.str()), kSecret);

  main_store_.unreachable = true;
  EXPECT_EQ(Get(), kSecret);
  // Were this taken for an absent key, the caller would replace the device's identity.
  dedicated_.set_entries({});
  EXPECT_THAT([&] { Get(); }, ThrowsError(ErrorCode::kGeneric, ExtCode::kSecretStoreAccess));
}

// Were a dedicated store that fails for a moment read as empty, the caller would make a new device
// over the only copy, or the main store's older record would be copied over the newer one.
TEST_F(StoreTasksTest, ADedicatedStoreThatCannotBeReadFailsTheReadAndIsLeftAlone) {
  const Bytes older = ToBytes("the key before its rotation");
  for (const auto& main_entries : {StoreEntries::Map{}, StoreEntries::Map{{"key", older}}}) {
    main_store_.set_entries(main_entries);
    dedicated_.set_entries({{kUser.str(), kSecret}});
    dedicated_.unreachable = true;
    EXPECT_THAT([&] { Get(); }, ThrowsError(ErrorCode::kGeneric, ExtCode::kSecretStoreAccess));
    dedicated_.unreachable = false;
    EXPECT_EQ(dedicated_.entries().at(kUser.str()), kSecret);
    EXPECT_EQ(Get(), kSecret);
  }

  // A host without a dedicated store has only the main one.
  manager_ = MakeManager(nullptr);
  main_store_.set_entries({{"key", kSecret}});
  EXPECT_EQ(Get(), kSecret);
}

TEST_F(StoreTasksTest, AWriteIsReadBack) {
  dedicated_.ignore_writes = true;
  EXPECT_EQ(Write(true).printf(),
            "dss_usable: true, dss_result: ErrorOrResult<error>: <error code:1>: data read from "
            "dedicated secret store differ, ss_result: <none>");
  EXPECT_THAT(main_store_.entries(), IsEmpty());

  const SecretStoreWriteResult half = Write(false);
  EXPECT_TRUE(half.has_success() && half.has_error());

  manager_ = MakeManager(nullptr);
  EXPECT_THAT(manager_->CheckDedicatedSecretStoreUsable(),
              FailsWith(ErrorCode::kGeneric, "no dedicated secret store found."));
  const SecretStoreWriteResult main_only = Write(true);
  EXPECT_TRUE(!main_only.dss_usable && main_only.has_success() && !main_only.has_error());

  main_store_.set_entries({});
  main_store_.ignore_writes = true;
  EXPECT_EQ(Write(true).get_error().get_error_msg(), "secret store returned different value");
  main_store_.unreachable = true;
  EXPECT_EQ(Write(true).get_error().get_error_msg(), "failed to fetch from secret store");
}

// A write that replaces what was read lands only in a store that still holds that: where the two
// hold different records, the other one is not written over.
TEST_F(StoreTasksTest, AReplacementWritesOnlyOverTheValueThatWasRead) {
  const Bytes read = ToBytes("as read"), other = ToBytes("written since");
  const auto replace = [&] {
    return SecretStoreSetP2DeviceKeyTask::RunSync(*manager_, ctx_, "key", kUser, kSecret, false,
                                                  read);
  };
  const struct {
    Bytes main, dedicated;
  } cases[] = {{read, read}, {other, read}, {read, other}, {other, other}, {{}, {}}};
  for (const auto& test : cases) {
    SCOPED_TRACE(&test - cases);
    main_store_.set_entries({{"key", test.main}});
    dedicated_.set_entries({{kUser.str(), test.dedicated}});
    const bool main_held = test.main == read, dedicated_held = test.dedicated == read;
    EXPECT_EQ(replace().changed, !main_held && !dedicated_held);
    EXPECT_EQ(main_store_.entries().at("key"), main_held ? kSecret : test.main);
    EXPECT_EQ(dedicated_.entries().at(kUser.str()), dedicated_held ? kSecret : test.dedicated);
  }
  main_store_.set_entries({{"key", read}});
  dedicated_.set_entries({{kUser.str(), read}});
  main_store_.reads_fail = dedicated_.reads_fail = true;
  EXPECT_TRUE(replace().changed) << "what cannot be read is not what was read";
  main_store_.reads_fail = dedicated_.reads_fail = false;
}

TEST_F(StoreTasksTest, ADeleteSucceedsOnlyWhenTheSecretIsSeenToBeGone) {
  using Fault = std::atomic<bool>*;
  const struct {
    std::vector<Fault> faults;
    bool main_cleared, dedicated_cleared;
  } cases[] = {
      {{}, true, true},
      {{&dedicated_.ignore_deletes}, true, true},  // It is overwritten instead.
      {{&dedicated_.ignore_deletes, &dedicated_.ignore_writes}, true, false},
      {{&dedicated_.unreachable}, true, false},
      {{&main_store_.ignore_deletes}, false, true},
      {{&main_store_.unreachable}, false, true},
  };
  for (const auto& test : cases) {
    Write(true);
    for (Fault fault : test.faults) *fault = true;
    const SecretStoreDeleteResult result = Delete();
    for (Fault fault : test.faults) *fault = false;
    EXPECT_EQ(std::pair(result.ss_delete_successful, result.dss_delete_successful),
              std::pair(test.main_cleared, test.dedicated_cleared))
        << "case " << &test - cases;
  }

  // A host without a dedicated store has nothing there to delete.
  manager_ = MakeManager(nullptr);
  Write(true);
  EXPECT_TRUE(Delete().is_success());
  EXPECT_THAT(main_store_.entries(), IsEmpty());
}

TEST_F(StoreTasksTest, TheFiftyFirstEphemeralKeyPrunesTheOldestHalf) {
  manager_->SetIsDev(true);
  const auto stored = [&](const std::string& key) { return main_store_.entries().contains(key); };
  for (int i = 1; i <= 50; ++i) Remember(StrCat("guest", i));
  Remember("guest1");
  EXPECT_EQ(main_store_.entries().size(), 50 + 1);

  Remember("guest51");
  EXPECT_EQ(main_store_.entries().size(), 26 + 1);
  EXPECT_FALSE(stored("dev-guest1") || stored("dev-guest25"));
  EXPECT_TRUE(stored("dev-guest26") && stored("dev-guest51") && stored("dev-WEDKS"));

  Remember("guest52");
  EXPECT_EQ(main_store_.entries().size(), 27 + 1);
}

// A list that could not be read still names its keys, and is left alone; one that does not parse
// names none that can be found again, and is begun anew, so that the keys after it are pruned.
TEST_F(StoreTasksTest, ADamagedListDoesNotCostTheKey) {
  for (int i = 1; i <= 10; ++i) Remember(StrCat("guest", i));
  const Bytes list = main_store_.entries().at("WEDKS");
  main_store_.reads_fail = true;
  Remember("unlisted");
  main_store_.reads_fail = false;
  EXPECT_TRUE(main_store_.entries().contains("unlisted"));
  EXPECT_EQ(main_store_.entries().at("WEDKS"), list);
  EXPECT_TRUE(app_.HasLogged("failed to get saved ephemeral keys: "));

  auto entries = main_store_.entries();
  entries.at("WEDKS") = {0xff};
  main_store_.set_entries(entries);
  Remember("guest");
  EXPECT_TRUE(main_store_.entries().contains("guest"));
  for (int i = 1; i <= 120; ++i) Remember(StrCat("later", i));
  // The eleven that the lost lists named, the list, and at most its fifty.
  EXPECT_LE(main_store_.entries().size(), 11 + 1 + 50);
  EXPECT_TRUE(main_store_.entries().contains("later120"));
  EXPECT_FALSE(main_store_.entries().contains("later1"));
  EXPECT_TRUE(app_.errors.empty());
}

TEST_F(StoreTasksTest, AWorkersReadSeesItsEarlierWrites) {
  OnWorker([&] {
    const ContextPtr ctx = ctx_->CloneToWorker();
    Bytes value;
    manager_->PushNewTask<MemoryStoreSetTask>(ctx, "key", kSecret);
    EXPECT_TRUE(MemoryStoreGetTask::RunSync(*manager_, ctx, "key", value));
    EXPECT_EQ(value, kSecret);
    manager_->PushNewTask<MemoryStoreDeleteTask>(ctx, "key");
    EXPECT_FALSE(MemoryStoreGetTask::RunSync(*manager_, ctx, "key", value));

    manager_->PushNewTask<SecretStoreSetDeviceKeyTask>(ctx, "key", kUser, kSecret, false);
    EXPECT_TRUE(SecretStoreGetTask::RunSync(*manager_, ctx, "other", kUser, value));
    manager_->PushNewTask<SecretStoreDeleteTask>(ctx, "key", kUser);
    EXPECT_FALSE(SecretStoreGetTask::RunSync(*manager_, ctx, "key", kUser, value));
  });
}

}  // namespace
}  // namespace orvane::test
