/*
 * Tests what contexts hand on to their copies, how fresh traces are formed, which thread checks
 * pass and how a provider's key reaches a context. Keys are opaque pointers compared by address,
 * so no real key is needed.
 */
#include "core/context.h"

#include <gmock/gmock.h>

#include <array>
#include <set>
#include <string>

#include "core/base64.h"
#include "core/device_key_provider.h"
#include "testing/runtime/errors.h"

namespace orvane {
namespace {

using test::ThrowsError;
using ::testing::MatchesRegex;

constexpr auto kApp = SourceApplication::OV_MEETING;

// This layer only passes keys around, so an address is all that it needs of one.
DeviceKeyPtr OpaqueKey() {
  // The shared pointer remembers that it owns an int and frees it as one, whatever type it is cast
  // to. The result may be compared but never dereferenced.
  return std::static_pointer_cast<const DeviceKey>(std::shared_ptr<void>(std::make_shared<int>()));
}

TEST(Context, CopiesTakeEverythingButOnlyClonesShareCancellation) {
  const ContextPtr source = Context::NewMainThreadContext(kApp);
  source->SetLogTracePrefix("P");
  source->AddLogTag("tag");
  source->SetBoolValues({{"on", true}, {"off", false}});
  source->SetDeviceKey(OpaqueKey());
  const std::string printed = source->printf();
  EXPECT_THAT(printed, MatchesRegex("OV_MEETING::P[-_A-Za-z0-9]{6}, tag=[-_A-Za-z0-9]{6}"));

  const ContextPtr clone = source->CloneToWorker();
  const ContextPtr detached = Context::NewWorkerThreadContext(source);
  for (const ContextPtr& copy : {clone, detached}) {
    // The copies already carry this tag, so adding it again must not change its value; otherwise
    // the printed text would differ from the source's.
    copy->AddLogTag("tag");
    EXPECT_EQ(copy->printf(), printed);
    EXPECT_TRUE(copy->IsWorkerThread());
    EXPECT_EQ(&copy->GetDeviceKey(), &source->GetDeviceKey());
    EXPECT_EQ(copy->GetBoolValue("on"), ThreeStateBool::IS_TRUE);
    EXPECT_EQ(copy->GetBoolValue("off"), ThreeStateBool::IS_FALSE);
    // Set on the copies only, to show below that their flags are not the source's.
    copy->SetBoolValue("later", true);
  }
  EXPECT_EQ(source->GetBoolValue("later"), ThreeStateBool::IS_UNSET);

  // The clone shares the source's canceler, so cancelling it reaches upwards to the source. The
  // detached copy has a canceler of its own and stays live.
  clone->Cancel();
  EXPECT_THROW(source->ThrowOnCanceled(), ContextCanceledException);
  EXPECT_FALSE(detached->IsCanceled());
}

// Four bytes in base64: a digit that lost or moved bits would leave unused bits set, which the
// strict decoder refuses, or hold some byte to fewer values.
TEST(Context, FreshTracesAreFourRandomBytesInBase64) {
  std::array<std::set<uint8_t>, 4> seen;
  for (int i = 0; i < 4000; ++i) {
    const std::string trace = Context::NewAnyThreadContext(kApp)->LogTrace();
    ASSERT_THAT(trace, MatchesRegex("[-_A-Za-z0-9]{6}"));
    const std::string bytes = base64::decode_url_strict(trace, /*allow_padding=*/false);
    ASSERT_EQ(bytes.size(), seen.size()) << trace;
    for (size_t at = 0; at < seen.size(); ++at) seen[at].insert(static_cast<uint8_t>(bytes[at]));
  }
  // With 4,000 uniform draws, a given value of a byte is missed with a chance of about 1.6 in ten
  // million, so 250 of 256 leaves ample room for luck. A single stuck bit would allow no more than
  // 128 values.
  for (size_t at = 0; at < seen.size(); ++at) EXPECT_GE(seen[at].size(), 250u) << "byte " << at;
}

// The kind kAny equals neither kMain nor kWorker, so both checks throw. Clones made for one of
// those kinds pass the matching check, whatever thread the test runs on.
TEST(Context, AnyThreadContextPassesNeitherThreadCheck) {
  const ContextPtr ctx = Context::NewAnyThreadContext(kApp);
  EXPECT_THAT([&] { RequireMainThread(ctx, "Op", 7); },
              ThrowsError(1, ExtCode{64}, "Op(7): must be called from the main thread"));
  EXPECT_THAT([&] { RequireWorkerThread(ctx, "Op", 7); },
              ThrowsError(1, ExtCode{65}, "Op(7): must be called from a worker thread"));
  OV_REQUIRE_MAIN_THREAD(ctx->CloneToMain());
  OV_REQUIRE_WORKER_THREAD(ctx->CloneToWorker());
}

TEST(DeviceKeyProvider, ContextsKeepTheKeyThatTheyWereMadeWith) {
  const DeviceKeyPtr first = OpaqueKey();
  const DeviceKeyPtr second = OpaqueKey();
  DeviceKeyProvider provider(first);
  const ContextPtr ctx = provider.WorkerCtx(kApp);
  // The context took its key when it was made, so changing the provider's key affects only
  // contexts made or cloned from it afterwards.
  provider.SetDeviceKey(second);
  EXPECT_EQ(&ctx->CloneWithDeviceKey(&provider)->GetDeviceKey(), second.get());
  EXPECT_EQ(&ctx->GetDeviceKey(), first.get());

  provider.SetDeviceKey(nullptr);
  EXPECT_THAT([&] { provider.WorkerCtx(kApp); }, ThrowsError(2002, "not loaded"));
  // Creation succeeds without a key here, and the error comes only when the key is asked for.
  const ContextPtr keyless = provider.MainCtxAllowNoDeviceKey(kApp);
  EXPECT_TRUE(keyless->IsMainThread());
  EXPECT_THAT([&] { keyless->GetDeviceKey(); },
              ThrowsError(2002, "GetDeviceKey: device key not set"));
}

}  // namespace
}  // namespace orvane
