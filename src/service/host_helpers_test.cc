#include "orvane/service.h"

#include "core/proto_util.h"
#include "core/secret_store_keys.h"
#include "proto/client/secret_store.pb.h"
#include "testing/runtime/errors.h"

namespace orvane::test {
namespace {

TEST(HostHelpersTest, DecodingGivesBytesOrAnErrorAndNeverThrows) {
  const std::string bytes("\x00\xfb", 2);
  EXPECT_EQ(DecodeFromHex(EncodeToHex(bytes)).GetResult(), bytes);
  EXPECT_EQ(EncodeToBase64URL(bytes), "APs");
  EXPECT_EQ(DecodeFromBase64URL("APs=").GetResult(), bytes);

  EXPECT_THAT(DecodeFromHex("abc"),
              FailsWith(ErrorCode::kGeneric, "error during DecodeFromHex: attempt to decode odd"));
  EXPECT_TRUE(DecodeFromBase64URL("A+s").IsError());
  EXPECT_THAT(UserHasDeviceKey(UserID("alice"), nullptr, nullptr),
              FailsWith(ErrorCode::kGeneric, "UserHasDeviceKey not implemented"));
}

// One entry, or none, that may not be readable.
struct OneEntry {
  std::vector<uint8_t> value;
  bool readable = true;
};

class MainStore : public ISecretStore, public OneEntry {
 public:
  explicit MainStore(std::string name) : name_(std::move(name)) {}
  void Set(const std::string&, const std::vector<uint8_t>&) override {}
  bool Get(const std::string& key, std::vector<uint8_t>* out) override {
    if (key == name_) *out = value;
    return readable;
  }
  void Delete(const std::string&) override {}

 private:
  const std::string name_;
};

class DedicatedStore : public IDedicatedSecretStore, public OneEntry {
 public:
  Status Set(const UserID&, const std::vector<uint8_t>&) override { return kSuccess; }
  ErrorOrResult<std::vector<uint8_t>> Get(const UserID& uid) override {
    if (!readable) return ErrorDesc(ErrorCode::kGeneric, "the dedicated store cannot be read");
    return uid.str() == "alice" ? value : std::vector<uint8_t>();
  }
  Status Delete(const UserID&) override { return kSuccess; }
};

// A store that cannot be read says nothing of the key: the answer is an error, unless the other
// store holds the key. Bytes that are no record with a key hold none, as a sign-in would find.
TEST(HostHelpersTest, UserHasDeviceKeyFailsForAStoreThatCannotBeRead) {
  enum class Store { kHolds, kEmpty, kFails, kAbsent, kGarbage, kKeyless };
  const struct {
    Store main, dedicated;
    std::optional<bool> has_key;  // Empty for an error.
  } cases[] = {
      {Store::kHolds, Store::kFails, true},     {Store::kFails, Store::kHolds, true},
      {Store::kEmpty, Store::kEmpty, false},    {Store::kEmpty, Store::kAbsent, false},
      {Store::kFails, Store::kEmpty, {}},       {Store::kEmpty, Store::kFails, {}},
      {Store::kFails, Store::kAbsent, {}},      {Store::kAbsent, Store::kFails, {}},
      {Store::kEmpty, Store::kGarbage, false},  {Store::kHolds, Store::kGarbage, true},
      {Store::kGarbage, Store::kAbsent, false}, {Store::kKeyless, Store::kKeyless, false},
      {Store::kFails, Store::kGarbage, {}},
  };
  const UserID uid("alice");
  client::DeviceSecretStorageEncrypted keyless;
  keyless.set_device_id("device");
  client::DeviceSecretStorageEncrypted record = keyless;
  record.set_device_key_ciphertext("box");
  for (const auto& test : cases) {
    MainStore main(getSecretStoreKeyForDeviceKey(uid, "hwid-p2", {}));
    DedicatedStore dedicated;
    const auto fill = [&](OneEntry& store, Store state) {
      if (state == Store::kHolds) store.value = protoSerializeToBytes(record);
      if (state == Store::kKeyless) store.value = protoSerializeToBytes(keyless);
      if (state == Store::kGarbage) store.value = {0xff, 0xff};
      store.readable = state != Store::kFails;
    };
    fill(main, test.main);
    fill(dedicated, test.dedicated);
    const ErrorOrResult<bool> answer = UserHasDeviceKey(
        uid, test.main == Store::kAbsent ? nullptr : &main,
        test.dedicated == Store::kAbsent ? nullptr : &dedicated, "https://keys.example.com");
    if (test.has_key) {
      EXPECT_EQ(answer.IsError() ? std::nullopt : std::optional(answer.GetResult()), test.has_key)
          << "case " << &test - cases;
    } else {
      EXPECT_TRUE(answer.IsError()) << "case " << &test - cases;
    }
  }
}

}  // namespace
}  // namespace orvane::test
